// The product site's pages the page may ask the backend to open; the backend's
// allow-list holds exactly these texts, compared byte for byte.
export const LINKS = {
  site: "https://norvane.app",
  download: "https://norvane.app/download",
  documentation: "https://norvane.app/documentacao",
} as const;
