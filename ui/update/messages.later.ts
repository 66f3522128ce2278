// Texts of the update banner, its dialogs and the settings section "Atualizações".
// They come with those views, after the first one (frame/i18n.ts).
export const messages: Record<string, string> = {
  "update.banner.label": "Atualização disponível",
  "update.banner.title": "Nova versão {version} disponível.",
  "update.banner.install": "Atualizar e reiniciar",
  "update.banner.installing": "baixando e verificando a atualização…",
  "update.banner.dismiss": "Agora não",

  "update.confirm.title": "Atualizar com processos ativos?",
  "update.confirm.text":
    "Os processos abaixo, de todas as janelas, serão cancelados; depois a atualização é instalada e o app reinicia.",
  "update.confirm.list": "Processos ativos",
  "update.confirm.kind.run": "execução",
  "update.confirm.kind.session": "sessão",
  "update.confirm.cancel": "Cancelar",
  "update.confirm.go": "Cancelar processos e atualizar",
  "update.confirm.going": "cancelando processos e atualizando…",

  "update.section.subtitle": "Confira se há uma versão nova do Norvane.",
  "update.section.check": "Verificar atualizações",
  "update.dialog.title": "Verificar atualizações",
  "update.dialog.close": "Fechar",
  "update.dialog.searching": "Buscando atualizações…",
  "update.dialog.upToDate": "Você já está na versão mais recente.",
  "update.dialog.installed": "Versão instalada:",
  "update.dialog.available": "Versão disponível:",
  "update.dialog.download": "Baixar atualização",
  "update.dialog.error": "Não foi possível verificar as atualizações.",
  "update.dialog.retry": "Tentar de novo",
};
