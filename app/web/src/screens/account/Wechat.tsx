// WeChat notifications: binding by QR code, the categories to receive, the
// one-time send authorisation and unbinding.
import QRCode from "qrcode";
import { useCallback, useEffect, useRef, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorCode, sameCode } from "../../frame/errors";
import { useSession } from "../../frame/session";
import { toast } from "../../frame/toasts";
import { useT } from "../../texts/react";
import { Dialog } from "../library/Dialog";
import { Confirm } from "./Confirm";
import { SignInWait } from "./SignInWait";
import { offeredCategories, type WechatCategory, WECHAT_CATEGORIES } from "./model";
import "./account.css";

export const BIND_POLL_MS = 2_000;
export const BIND_WAIT_MS = 120_000;
const NOT_LOGGED_IN = "E-WECHAT-NOT-LOGGED-IN";
const INTERNAL = "E-WECHAT-INTERNAL";

interface State {
  bound: boolean;
  unsubscribed: boolean;
  categories: WechatCategory[];
  authorized: WechatCategory[];
  configured: WechatCategory[];
}

type Load = { kind: "loading" } | { kind: "signedOut" } | { kind: "failed" } | { kind: "ready"; state: State };

function AuthorizeDialog({ address, onClose }: { address: string; onClose: () => void }) {
  const t = useT("settings");
  const [image, setImage] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    QRCode.toDataURL(address, { width: 220, margin: 2 })
      .then((url) => live && setImage(url))
      .catch(() => live && toast.error(t("wechat.authorizeFailed")));
    return () => {
      live = false;
    };
  }, [address, t]);
  return (
    <Dialog title={t("wechat.authorizeTitle")} description={t("wechat.authorizeText")} onClose={onClose} width={320}>
      {image && <img className="lr-qr" src={image} width={220} height={220} alt={t("wechat.authorizeAlt")} />}
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" onClick={onClose}>
          {t("wechat.close")}
        </button>
      </div>
    </Dialog>
  );
}

export function WechatSection() {
  const t = useT("settings");
  const { session, signIn } = useSession();
  const [load, setLoad] = useState<Load>({ kind: "loading" });
  const [qr, setQr] = useState<string | null>(null);
  const [requesting, setRequesting] = useState(false);
  const [expired, setExpired] = useState(false);
  const [address, setAddress] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const poll = useRef<{ timer: ReturnType<typeof setInterval>; until: number } | null>(null);
  const live = useRef(true);

  const stopPoll = useCallback(() => {
    if (poll.current) clearInterval(poll.current.timer);
    poll.current = null;
  }, []);

  const reload = useCallback(async () => {
    try {
      const [bind, sub] = await Promise.all([callCommand("wechat_bind_status"), callCommand("wechat_subscribe_status")]);
      if (!live.current) return;
      setLoad({
        kind: "ready",
        state: {
          bound: bind.bound === true,
          unsubscribed: bind.unsubscribed === true,
          categories: offeredCategories(bind.categories),
          authorized: offeredCategories(sub.authorizedCategories),
          configured: offeredCategories(sub.configuredCategories),
        },
      });
    } catch (e) {
      if (live.current) setLoad(sameCode(errorCode(e), NOT_LOGGED_IN) ? { kind: "signedOut" } : { kind: "failed" });
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void reload();
    return () => {
      live.current = false;
      stopPoll();
    };
  }, [reload, stopPoll, session?.sub]);

  const expire = useCallback(() => {
    stopPoll();
    setQr(null);
    setExpired(true);
  }, [stopPoll]);

  const requestQr = async () => {
    setRequesting(true);
    setExpired(false);
    try {
      const r = await callCommand("wechat_bind_request_qrcode");
      if (!live.current) return;
      setQr(r.qrcodeUrl);
      stopPoll();
      const until = Date.now() + BIND_WAIT_MS;
      const timer = setInterval(() => {
        if (!poll.current) return;
        if (Date.now() >= poll.current.until) return expire();
        callCommand("wechat_bind_status")
          .then((s) => {
            if (!poll.current || !live.current || s.bound !== true) return;
            stopPoll();
            setQr(null);
            toast.success(t("wechat.boundOk"));
            void reload();
          })
          .catch(() => {});
      }, BIND_POLL_MS);
      poll.current = { timer, until };
    } catch (e) {
      const code = errorCode(e);
      if (sameCode(code, NOT_LOGGED_IN)) toast.error(t("wechat.bindNotLoggedIn"));
      else if (sameCode(code, INTERNAL)) toast.error(t("wechat.internal", { code }));
      else toast.error(t("wechat.qrFailed"));
    } finally {
      if (live.current) setRequesting(false);
    }
  };

  const toggle = async (state: State, category: WechatCategory) => {
    const before = state.categories;
    const next = WECHAT_CATEGORIES.filter((c) => (c === category ? !before.includes(c) : before.includes(c)));
    setLoad({ kind: "ready", state: { ...state, categories: next } });
    try {
      await callCommand("wechat_set_preferences", { categories: next });
    } catch {
      if (!live.current) return;
      setLoad((l) => (l.kind === "ready" ? { kind: "ready", state: { ...l.state, categories: before } } : l));
      toast.error(t("wechat.prefsFailed"));
    }
  };

  const authorize = async () => {
    try {
      const a = await callCommand("wechat_subscribe_authorize");
      if (live.current) setAddress(a);
    } catch {
      toast.error(t("wechat.authorizeFailed"));
    }
  };

  const unbind = async () => {
    setConfirming(false);
    try {
      await callCommand("wechat_unbind");
      toast.success(t("wechat.unbound"));
    } catch {
      toast.error(t("wechat.unbindFailed"));
    }
    void reload();
  };

  let body;
  if (load.kind === "loading") body = null;
  else if (load.kind === "signedOut")
    body = (
      <div className="lr-account-row">
        <span>{t("wechat.notLoggedIn")}</span>
        <button type="button" className="lr-button lr-button-primary" onClick={() => void signIn()}>
          {t("wechat.signIn")}
        </button>
        <button type="button" className="lr-button" onClick={() => void reload()}>
          {t("wechat.retry")}
        </button>
        <SignInWait />
      </div>
    );
  else if (load.kind === "failed")
    body = (
      <div className="lr-account-row">
        <span>{t("wechat.loadFailed")}</span>
        <button type="button" className="lr-button" onClick={() => void reload()}>
          {t("wechat.retry")}
        </button>
      </div>
    );
  else if (!load.state.bound) {
    const s = load.state;
    body = (
      <div data-lr-wechat="unbound">
        {s.unsubscribed && <p className="lr-muted">{t("wechat.unsubscribed")}</p>}
        {expired && <p className="lr-muted">{t("wechat.expired")}</p>}
        {qr ? (
          <>
            <img className="lr-qr" src={qr} width={160} height={160} alt={t("wechat.qrAlt")} onError={expire} />
            <p className="lr-muted">{t("wechat.waitingScan")}</p>
          </>
        ) : (
          <button type="button" className="lr-button lr-button-primary" disabled={requesting} onClick={() => void requestQr()}>
            {requesting ? t("wechat.generating") : t("wechat.follow")}
          </button>
        )}
      </div>
    );
  } else {
    const s = load.state;
    const needsAuth = s.categories.some((c) => s.configured.includes(c) && !s.authorized.includes(c));
    body = (
      <div data-lr-wechat="bound">
        <p>
          <strong>{t("wechat.bound")}</strong>
        </p>
        {WECHAT_CATEGORIES.map((c) => (
          <label key={c} className="lr-account-row">
            <input type="checkbox" checked={s.categories.includes(c)} onChange={() => void toggle(s, c)} />
            {t("wechat.categories." + c)}
          </label>
        ))}
        <p className="lr-muted">{t("wechat.authorized", { count: s.authorized.length })}</p>
        <div className="lr-account-row">
          {needsAuth && (
            <button type="button" className="lr-button lr-button-primary" onClick={() => void authorize()}>
              {t("wechat.authorize")}
            </button>
          )}
          <button type="button" className="lr-button" onClick={() => setConfirming(true)}>
            {t("wechat.unbind")}
          </button>
        </div>
      </div>
    );
  }

  return (
    <section className="lr-account-section" aria-label={t("wechat.title")}>
      <h4>{t("wechat.title")}</h4>
      <p className="lr-muted lr-small">{t("wechat.description")}</p>
      {body}
      {address !== null && (
        <AuthorizeDialog
          address={address}
          onClose={() => {
            setAddress(null);
            void reload();
          }}
        />
      )}
      {confirming && (
        <Confirm
          title={t("wechat.unbindTitle")}
          text={t("wechat.unbindText")}
          cancel={t("wechat.cancel")}
          confirm={t("wechat.unbindConfirm")}
          onCancel={() => setConfirming(false)}
          onConfirm={() => void unbind()}
        />
      )}
    </section>
  );
}
