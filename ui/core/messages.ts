// Texts of the page's core bridge: the work that holds a window or a folder, in the user's words.
export const messages: Record<string, string> = {
  "work.run": "construção de {name} em {folder}",
  "work.run.copy": "construção de {name} numa cópia separada de {folder}",
  "work.run.unnamed": "construção em {folder}",
  "work.run.unnamed.copy": "construção numa cópia separada de {folder}",
  "work.session": "conversa “{title}” em {folder}",
  "work.session.copy": "conversa “{title}” numa cópia separada de {folder}",
  "work.session.untitled": "{what} em {folder}",
  "work.session.untitled.copy": "{what} numa cópia separada de {folder}",
  "work.session.what": "conversa",
};
