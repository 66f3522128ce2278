// The window's close confirmation joins the frame.
import { registerView } from "../frame/slots";
import { CloseDialog } from "./CloseDialog";
import "./window.css";

registerView("closeDialog", CloseDialog);
