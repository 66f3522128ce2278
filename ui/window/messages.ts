// Texts of the window's close confirmation.
export const messages: Record<string, string> = {
  "close.title": "Fechar o app com processo ativo?",
  "close.text": "Os processos abaixo serão interrompidos (uma construção em andamento para onde estiver); o app espera até 10 s pelo encerramento e depois fecha.",
  "close.text.sessions": "As conversas abaixo serão interrompidas; o app espera até 10 s pelo encerramento e depois fecha.",
  "close.list": "Processos ativos",
  "close.kind.run": "execução",
  "close.kind.session": "sessão",
  "close.cancel": "Cancelar",
  "close.confirm": "Fechar mesmo assim",
  "close.closing": "encerrando…",
  "close.failed": "Falha ao encerrar: {message}",
};
