// A view tested on its own is drawn as the window draws it once its code is in: with the
// catalogues of the views that load later already there.
import { loadLaterMessages } from "./i18n";

await loadLaterMessages();
