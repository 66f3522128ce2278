// The "## Anexos" section the composers put at the end of a message, read back: the log
// shows it as chips and a conversation's title skips it.

export const ATTACHMENTS_HEADING = "## Anexos";

interface Listed {
  name: string;
  path: string;
  image: boolean;
}

const ATTACHMENT_LINE = /^- (.*) — (\/.*)$/;
const IMAGE_NAME = /\.(png|jpe?g|gif|webp|bmp)$/i;

/**
 * A message's own text and the attachments of the "## Anexos" section the composer put at
 * its end; the whole text and no attachments when it ends in anything else.
 */
export function splitAttachmentsSection(text: string): { body: string; items: Listed[] } {
  const lines = text.replace(/\s+$/, "").split("\n");
  let heading = -1;
  for (let i = lines.length - 1; i >= 0 && heading < 0; i--) if (lines[i].startsWith("## ")) heading = i;
  if (heading < 0 || lines[heading].trimEnd() !== ATTACHMENTS_HEADING || heading === lines.length - 1) return { body: text, items: [] };
  const items: Listed[] = [];
  for (const line of lines.slice(heading + 1)) {
    const found = ATTACHMENT_LINE.exec(line);
    if (!found) return { body: text, items: [] };
    items.push({ name: found[1], path: found[2], image: IMAGE_NAME.test(found[2]) });
  }
  return { body: lines.slice(0, heading).join("\n").replace(/\s+$/, ""), items };
}

