import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { invoke } from "./bridge";

function App() {
  return (
    <main style={{ fontFamily: "sans-serif", padding: 24 }}>
      <h1>Norvane</h1>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);

invoke("gui_log", { message: "página carregada" }).catch(() => {});
