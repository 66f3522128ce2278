// The code workspace's texts that the first view's code shows: the editor tabs' names.
export const messages: Record<string, string> = {
  "editor.tab.label": "{name}",
  "editor.tab.diffLabel": "{name} (diff)",
  "editor.tab.commitDiffLabel": "{name} ({hash})",
};
