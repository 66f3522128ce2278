// The settings section "Integrações": the Trello API key and the account's connection.
import { useEffect, useState, type FormEvent } from "react";
import { Button, Callout, Card } from "../frame/controls";
import { messageText as m } from "../frame/i18n";
import { useAppState } from "../frame/store";
import { asUiError, keyringErrorText } from "../core/trelloErrors";
import { ReconnectPrompt, TokenForm } from "./Notices";
import { copyApiKey, disconnectTrello, refreshStatus, saveApiKey, startAuthorization } from "../core/trelloState";

export const TRELLO_WEB_HOST = "https://trello.com";

type Notice = "saved" | "copied" | "copyFailed" | null;

function ApiKeyCard() {
  const hasApiKey = useAppState((s) => s.trello.hasApiKey);
  const masked = useAppState((s) => s.trello.apiKeyMasked);
  const error = asUiError(useAppState((s) => s.trello.error));
  const [changing, setChanging] = useState(false);
  const [key, setKey] = useState("");
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<Notice>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (key.trim() === "" || saving) return;
    setSaving(true);
    // Only a key that took another's place ends a connection to reconnect.
    const replacing = changing;
    const ok = await saveApiKey(key);
    setSaving(false);
    if (ok) {
      setKey("");
      setChanging(false);
      setNotice(replacing ? "saved" : null);
    }
  };
  return (
    <Card className="nv-settings-card nv-trello-card">
      <h3 className="nv-trello-cardtitle">{m("trello.settings.apiKey.title")}</h3>
      {hasApiKey === true && !changing && (
        <div className="nv-trello-keyrow">
          <code className="nv-trello-masked" data-free-text="">{masked ?? "********"}</code>
          <Button size="sm" onClick={() => void copyApiKey().then((ok) => setNotice(ok ? "copied" : "copyFailed"))}>{m("trello.settings.apiKey.copy")}</Button>
          <Button size="sm" variant="ghost" onClick={() => { setChanging(true); setNotice(null); }}>{m("trello.settings.apiKey.change")}</Button>
        </div>
      )}
      {(hasApiKey === false || changing) && (
        <form className="nv-trello-form" onSubmit={(e) => void submit(e)}>
          <p className="nv-trello-hint">{m("trello.settings.apiKey.hint", { host: TRELLO_WEB_HOST })}</p>
          {changing && <p className="nv-trello-warn">{m("trello.settings.apiKey.changeWarning")}</p>}
          <label className="nv-trello-field">
            <span className="nv-field-label">{m("trello.settings.apiKey.label")}</span>
            <input
              className="nv-input"
              type="password"
              autoComplete="off"
              spellCheck={false}
              placeholder={m("trello.settings.apiKey.placeholder")}
              value={key}
              onChange={(e) => setKey(e.target.value)}
            />
          </label>
          {error?.kind === "invalid_api_key" && <div className="nv-settings-alert" role="alert">{m("trello.error.invalidApiKey")}</div>}
          <div className="nv-trello-row">
            <Button type="submit" variant="primary" reason={key.trim() === "" || saving ? m("trello.settings.apiKey.save") : null}>{m("trello.settings.apiKey.save")}</Button>
            {changing && <Button variant="ghost" onClick={() => { setChanging(false); setKey(""); }}>{m("trello.settings.apiKey.cancel")}</Button>}
          </div>
        </form>
      )}
      {notice && <p className="nv-trello-status" role="status">{m(`trello.settings.apiKey.${notice}`)}</p>}
    </Card>
  );
}

function AccountCard() {
  const connected = useAppState((s) => s.trello.connected);
  const hasApiKey = useAppState((s) => s.trello.hasApiKey);
  const tokenInput = useAppState((s) => s.trello.tokenInput);
  return (
    <Card className="nv-settings-card nv-trello-card">
      <h3 className="nv-trello-cardtitle">{m("trello.settings.account.title")}</h3>
      <ReconnectPrompt />
      {connected === true ? (
        <div className="nv-trello-row">
          <p className="grow nv-trello-line">{m("trello.settings.account.connected")}</p>
          <Button variant="ghost" onClick={() => void disconnectTrello()}>{m("trello.disconnect")}</Button>
        </div>
      ) : hasApiKey !== true ? (
        <p>{m("trello.settings.account.needsKey")}</p>
      ) : (
        <>
          <div className="nv-trello-row">
            <p className="grow nv-trello-line">{m("trello.state.notConnected")}</p>
            <Button variant="primary" onClick={() => void startAuthorization()}>{m("trello.connect")}</Button>
          </div>
          {tokenInput && <TokenForm hint />}
        </>
      )}
    </Card>
  );
}

export function TrelloSettingsSection() {
  const error = asUiError(useAppState((s) => s.trello.error));
  // A refused token empties the error when it resets the account; its mark stays.
  const revoked = useAppState((s) => s.trello.revoked && s.trello.connected === false);
  useEffect(() => void refreshStatus(), []);
  const alert =
    error && !["invalid_api_key", "no_api_key", "not_connected"].includes(error.kind)
      ? error.kind === "invalid_token"
        ? m("trello.error.invalidToken")
        : error.kind === "keyring"
          ? keyringErrorText(error)
          : m("trello.error.generic", { message: error.message })
      : revoked
        ? m("trello.error.invalidToken")
        : null;
  return (
    <div className="nv-settings-section nv-trello-settings">
      <h2 className="nv-settings-title">{m("trello.settings.title")}</h2>
      <p className="nv-settings-intro">{m("trello.settings.intro")}</p>
      <ApiKeyCard />
      <AccountCard />
      {alert && (
        <Callout tone="warning">
          <span data-free-text="">{alert}</span>
        </Callout>
      )}
    </div>
  );
}
