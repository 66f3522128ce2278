// Texts of the settings sections "Notificações" and "Sobre e ajuda".
// They come with those views, after the first one (frame/i18n.ts).
export const messages: Record<string, string> = {
  "center.bell.one": "Notificações, 1 não lida",
  "center.bell.other": "Notificações, {count} não lidas",

  "about.title": "Sobre",
  "about.tagline": "App desktop que embrulha o vq-harness sem alterá-lo.",
  "about.logo": "Logotipo do Norvane",
  "about.details": "Detalhes do aplicativo",
  "about.version": "Versão do app",
  "about.harness": "Harness embarcado",
  "about.harness.version": "harness {version}",
  "about.harness.unknown": "harness (versão desconhecida)",
  "about.harness.hint":
    "Versão lida de .claude-plugin/plugin.json do bundle; os comandos e scripts são byte-idênticos à raiz do repositório.",
  "about.documentation": "Documentação",
  "about.documentation.open": "Abrir a documentação",
  "about.loading": "consultando…",
  "about.norvane": "Comando `norvane` no terminal",
  "about.norvane.installed": "instalado em {path}",
  "about.norvane.notInstalled": "não instalado",
  "about.norvane.remove": "Remover comando",
  "about.norvane.install": "Instalar comando `norvane` no PATH",
  "about.norvane.busy": "aguarde…",
  "about.norvane.error": "Falha ao atualizar o comando norvane: {message}",
  "about.norvane.linux": "O pacote .deb instala {path}. Para a AppImage, crie o alias manualmente:",
  "about.norvane.alias": "alias norvane='/caminho/Norvane.AppImage'",
  "about.norvane.hint": "`norvane [pasta]` abre a pasta como projeto ativo; sem argumento, usa o diretório corrente do terminal.",
};
