// What the user does with a live session: send a message, edit the queue, answer a
// question or a permission, switch the model, end or cancel.
import { errorText, invoke } from "../frame/api";
import { getState, setSlice } from "../frame/store";
import { addCoreError, coreRequest } from "./bridge";
import { refreshSessionTitle } from "./history";
import { append, isIdle, modelLockReason, type Ev } from "./sessionReducer";
import { sessionOf, updateSession } from "./conversationTabs";

export function randomId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export async function bindAttachments(project: string, sessionId: string, attachmentsId: string | undefined): Promise<void> {
  if (!attachmentsId) return;
  setSlice("ui", (u) => ({ attachmentsByProject: { ...u.attachmentsByProject, [project]: attachmentsId } }));
  try {
    await invoke("attachments_bind", { sessionId, attachmentsId });
  } catch (e) {
    invoke("gui_log", { message: `anexos: vínculo falhou: ${errorText(e)}` }).catch(() => undefined);
  }
}

export async function sendUserMessage(appSessionId: string, text: string, attachmentsId?: string): Promise<boolean> {
  const found = sessionOf(appSessionId);
  if (!found || !found.session.active || text.trim() === "") return false;
  const project = found.session.project;
  const messageId = randomId().toLowerCase();
  updateSession(
    appSessionId,
    (cur) => ({
      events: append(cur.events, { type: "user.message", project: cur.project, text, messageId }),
      busy: true,
      modelNotice: false,
      lastError: null,
      messages: { ...cur.messages, [messageId]: { state: "pending", text } },
    }),
    found.tab.resumed ? { firstMessageSent: true } : {},
  );
  refreshSessionTitle(appSessionId);
  if (project) await bindAttachments(project, appSessionId, attachmentsId);
  try {
    await coreRequest({ type: "session.send", sessionId: appSessionId, project, text, messageId });
    return true;
  } catch (e) {
    updateSession(appSessionId, () => ({ busy: false }));
    addCoreError("session", errorText(e));
    return false;
  }
}

async function queueOp(type: string, extra: Record<string, unknown>): Promise<boolean> {
  const s = getState().session;
  if (!s.active) return false;
  try {
    await coreRequest({ type, sessionId: s.appSessionId, project: s.project, ...extra });
    return true;
  } catch (e) {
    setSlice("session", { lastError: errorText(e) });
    addCoreError("session", errorText(e));
    return false;
  }
}
export const editQueuedMessage = (messageId: string, text: string) =>
  text.trim() === "" ? Promise.resolve(false) : queueOp("session.queue.edit", { messageId, text });
export const removeQueuedMessage = (messageId: string) => queueOp("session.queue.remove", { messageId });

/**
 * Answers a question or a permission request. The request leaves the open list only once
 * the core took the answer: a failed send keeps it open so the user can try again.
 */
async function answerRequest(list: "asks" | "permissions", requestId: string, message: Record<string, unknown>): Promise<boolean> {
  const s = getState().session;
  try {
    await coreRequest({ type: String(message.type), ...message, sessionId: s.appSessionId, project: s.project, request_id: requestId });
  } catch (e) {
    setSlice("session", { lastError: errorText(e) });
    addCoreError("session", errorText(e));
    return false;
  }
  setSlice("session", (cur) => ({
    [list]: (cur[list] as Ev[]).filter((r) => r.request_id !== requestId),
    answered: cur.answered.includes(requestId) ? cur.answered : [...cur.answered, requestId],
    ...(typeof message.decision === "string" ? { decisions: { ...cur.decisions, [requestId]: message.decision } } : {}),
  }));
  return true;
}
export const answerAsk = (requestId: string, answers: unknown[]) => answerRequest("asks", requestId, { type: "session.answer", answers });
export const respondPermission = (requestId: string, decision: "allow" | "allow_session" | "deny") =>
  answerRequest("permissions", requestId, { type: "permission.respond", decision });


export async function changeSessionModel(model: string | null): Promise<boolean> {
  const st = getState();
  const s = st.session;
  if (modelLockReason(s)) return false;
  if (!s.active) {
    const engine = st.ui.sessionEngine ?? "claude";
    setSlice("ui", (u) => ({ nextSessionModels: { ...u.nextSessionModels, [engine]: model as string } }));
    return true;
  }
  const previous = s.selectedModel;
  setSlice("session", { selectedModel: model, modelSwitch: { previous }, modelNotice: false, lastError: null });
  try {
    await coreRequest({ type: "session.setModel", sessionId: s.appSessionId, project: s.project, model });
    return true;
  } catch (e) {
    setSlice("session", { selectedModel: previous, modelSwitch: null, lastError: errorText(e) });
    addCoreError("session", errorText(e));
    return false;
  }
}

export async function endOrCancel(): Promise<boolean> {
  const s = getState().session;
  if (!s.appSessionId) return false;
  try {
    await coreRequest({ type: isIdle(s) ? "session.end" : "session.cancel", sessionId: s.appSessionId, project: s.project });
    return true;
  } catch (e) {
    addCoreError("session", errorText(e));
    return false;
  }
}
