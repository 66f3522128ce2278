// The engines' state as the status bar shows it.
export const messages: Record<string, string> = {
  "engines.check": "Verificar",
  "engines.checking": "Verificando…",
  "engines.ready": "Pronto para usar",
  "engines.needsLogin": "Precisa entrar na conta",
  "engines.unverified": "Conta não verificada",
  "engines.notInstalled": "Não instalado",
};
