// The update texts of the periodic check, which runs from the first view on.
export const messages: Record<string, string> = {
  "update.checkFailed": "Falha ao verificar atualizações: {message}",
  "update.installFailed": "Falha ao instalar a atualização: {message}",
  "update.cancelTimeout": "os processos não terminaram em 10 s; a atualização não foi instalada",
};
