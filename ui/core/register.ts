// The core bridge starts with the page's root, before any view sends a request.
import { registerStartup } from "../frame/slots";
import { startCoreBridge } from "./index";

registerStartup(() => startCoreBridge());
