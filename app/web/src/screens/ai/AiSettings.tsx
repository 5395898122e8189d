// The AI tab of the settings dialog: consent, default provider and model,
// key pools, custom providers, the local servers and the administrators'
// log view. Every change goes through one busy runner.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import "./ai.css";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { toast } from "../../frame/toasts";
import { formatDateTime } from "../../texts/format";
import { useT } from "../../texts/react";
import { aiErrorText, readAiError } from "./aiError";
import type { AiPanelState, AiSettingsRecord, DetectResult } from "./context";
import {
  CATALOGUE,
  KEYED_ROWS,
  customProvider,
  identOf,
  rowOf,
  type ApiFormat,
  type CustomProvider,
  type Provider,
} from "./providers";
import {
  joinKeys,
  keyStatus,
  modelListStatus,
  overview,
  pingLibPath,
  pingText,
  poolOf,
  shownModel,
  suggestions,
  type ModelList,
} from "./settingsModel";
import type { AdminRow } from "../../frame/wire";
import {
  DraftForm,
  type DraftSpec,
  Loading,
  NoLibrary,
  type PanelProps,
  type Translate,
  usePanelLoad,
} from "../settings/ProviderPanel";
import { Tooltip } from "../../frame/Tooltip";

interface Loaded {
  panel: AiPanelState;
  customs: CustomProvider[];
  ollama: DetectResult | null;
  lmstudio: DetectResult | null;
}

interface Shared extends PanelProps<Loaded> {
  setData: (f: (d: Loaded) => Loaded) => void;
}

const readPanel = async (libPath: string, current: () => boolean): Promise<Loaded | undefined> => {
  const [panel, customs] = await Promise.all([
    callCommand("ai_get_settings", { libPath }),
    callCommand("ai_custom_list", { libPath }),
  ]);
  if (!current()) return undefined;
  const s = panel.settings;
  const [ollama, lmstudio] = await Promise.all([
    callCommand("ai_detect_ollama", { endpoint: s.ollama_endpoint ?? null, force: false }).catch(() => panel.ollama ?? null),
    callCommand("ai_detect_lmstudio", { endpoint: s.lmstudio_endpoint ?? null, force: false }).catch(
      () => panel.lmstudio ?? null,
    ),
  ]);
  return { panel, customs, ollama, lmstudio };
};

export function AiSettings() {
  const t = useT("ai");
  const failed = useCallback(
    (e: unknown) => {
      const message = errorMessage(e);
      toast.error(t("state.loadFailed", { message }));
      return message;
    },
    [t],
  );
  const { path, data, update, failure, busy, run, load } = usePanelLoad(readPanel, failed);

  if (!path) return <NoLibrary t={t} />;
  if (failure && !data)
    return (
      <div className="lr-placeholder" role="alert">
        <span aria-hidden>{t("state.loadFailedIcon")}</span>
        <p>{t("state.loadFailed", { message: failure })}</p>
        <button type="button" className="lr-button" onClick={() => void load()}>
          {t("state.retry")}
        </button>
      </div>
    );
  if (!data) return <Loading text={t("state.loading")} />;
  const shared: Shared = { t, libPath: path, data, busy, run, reload: load, setData: update };
  return (
    <div className="lr-ai-settings" aria-busy={busy}>
      {/* The dialog heads the tab with its name already. */}
      <header className="lr-ai-hero">
        <p className="lr-muted">
          {t("hero.subtitle")} {busy && <span className="lr-spinner" role="img" aria-label={t("state.busy")} />}
        </p>
      </header>
      <OverviewLine {...shared} />
      <BasicCard {...shared} />
      <AdminLogs t={t} />
      <KeysCard {...shared} />
      <CustomCard {...shared} />
      <OllamaSection {...shared} />
      <LmStudioSection {...shared} />
    </div>
  );
}

function Card({ title, sub, children }: { title: string; sub?: string; children: ReactNode }) {
  return (
    <section className="lr-ai-card" aria-label={title}>
      <h4>
        {title} {sub && <span className="lr-muted lr-small">{sub}</span>}
      </h4>
      {children}
    </section>
  );
}

function OverviewLine({ t, data }: Shared) {
  const { panel, customs, ollama, lmstudio } = data;
  const o = overview(panel, customs, !!ollama?.available, !!lmstudio?.available);
  const dot = (key: string, tone: string, tip: string) => (
    <Tooltip key={key} text={tip}>
      <span className="lr-ai-dot" data-tone={tone} role="img" aria-label={tip} />
    </Tooltip>
  );
  const rows = [...KEYED_ROWS.map((r) => ({ ident: r.ident, label: r.label })), ...customs.map((c) => ({ ident: c.ident, label: c.name }))];
  return (
    <div className="lr-ai-overview">
      <span>
        {t("overview.line", {
          configured: o.configured,
          local: o.localOnline ? t("overview.online") : t("overview.offline"),
          unconfigured: o.unconfigured,
        })}
      </span>
      <span className="lr-ai-dots">
        {rows.map(({ ident, label }) => {
          const s = keyStatus(panel, ident);
          if (s === "unreadable") return dot(ident, "red", t("overview.unreadable", { label }));
          if (s === "missing") return dot(ident, "grey", t("overview.unconfigured", { label }));
          return dot(ident, "green", t("overview.configured", { label }));
        })}
        {(
          [
            ["ollama", ollama],
            ["lm_studio", lmstudio],
          ] as const
        ).map(([kind, r]) => {
          const label = rowOf(kind)!.label;
          return dot(kind, r?.available ? "green" : "grey", t(r?.available ? "overview.localOnline" : "overview.localOffline", { label }));
        })}
      </span>
    </div>
  );
}

function BasicCard(props: Shared) {
  const { t, libPath, data, busy, run, setData } = props;
  const s = data.panel.settings;
  const provider = s.default_provider;
  const setSettings = (settings: AiSettingsRecord) => setData((d) => ({ ...d, panel: { ...d.panel, settings } }));
  // The box follows the click at once and goes back if the change fails.
  const consent = (on: boolean) =>
    run(async () => {
      setSettings({ ...s, consented: on });
      try {
        setSettings(await callCommand("ai_set_consent", { libPath, consented: on }));
        toast.success(t(on ? "toast.consentOn" : "toast.consentOff"));
      } catch (e) {
        setSettings(s);
        toast.error(t("toast.saveFailed", { message: errorMessage(e) }));
      }
    });
  const options: { value: string; provider: Provider; label: string }[] = [
    ...CATALOGUE.map((r) => ({
      value: r.ident,
      provider: { kind: r.kind } as Provider,
      label: t("defaultProvider.option", { label: r.label, region: r.region }),
    })),
    ...data.customs.map((c) => ({ value: c.ident, provider: customProvider(c), label: c.name })),
  ];
  const choose = (value: string) => {
    const picked = options.find((o) => o.value === value);
    if (!picked) return;
    return run(async () => {
      try {
        setSettings(
          await callCommand("ai_update_settings", {
            libPath,
            defaultProvider: picked.provider,
            selectedModel: "",
          }),
        );
      } catch (e) {
        toast.error(t("toast.providerFailed", { message: errorMessage(e) }));
      }
    });
  };
  return (
    <Card title={t("cards.basic")}>
      <label className="lr-check">
        <input type="checkbox" checked={s.consented} disabled={busy} onChange={(e) => void consent(e.target.checked)} />
        {t("consent.label")}
      </label>
      <p className="lr-muted lr-small">{t("consent.hint")}</p>
      <label className="lr-field">
        <span>{t("defaultProvider.label")}</span>
        <select value={identOf(provider)} disabled={busy} onChange={(e) => void choose(e.target.value)}>
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </label>
      <ModelField {...props} key={identOf(provider)} />
      {provider.kind === "mi_lm" && <MilmEndpoint {...props} />}
    </Card>
  );
}

function ModelField({ t, libPath, data, busy, run, setData }: Shared) {
  const s = data.panel.settings;
  const provider = s.default_provider;
  const local = provider.kind === "ollama" || provider.kind === "lm_studio";
  const shown = shownModel(provider, s.selected_model, data.customs);
  const [value, setValue] = useState(shown);
  const [typed, setTyped] = useState(false);
  const [list, setList] = useState<ModelList | null>(null);
  const saved = useRef(shown);
  const ident = identOf(provider);

  const fetchList = useCallback(
    async (force: boolean) => {
      try {
        setList(await callCommand("ai_list_models", { libPath, provider, force }));
      } catch {
        setList({ models: [], fetched_at: 0, error_kind: "fetch_failed" });
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [libPath, ident],
  );
  useEffect(() => {
    if (!local) void fetchList(false);
  }, [local, fetchList]);

  const save = (model: string) => {
    const v = model.trim();
    setTyped(false);
    if (v === saved.current) return;
    saved.current = v;
    return run(async () => {
      try {
        const settings = await callCommand("ai_update_settings", { libPath, selectedModel: v });
        setData((d) => ({ ...d, panel: { ...d.panel, settings } }));
      } catch (e) {
        toast.error(t("toast.modelFailed", { message: errorMessage(e) }));
      }
    });
  };

  const label = (
    <span>
      {t("defaultModel.label")} <span className="lr-muted lr-small">{t("defaultModel.hint")}</span>
    </span>
  );
  if (local) {
    const detected = (provider.kind === "ollama" ? data.ollama : data.lmstudio)?.models ?? [];
    const names = detected.map((m) => m.name);
    const stored = s.selected_model ?? "";
    return (
      <label className="lr-field">
        {label}
        <select
          value={stored}
          disabled={busy}
          onChange={(e) => {
            setValue(e.target.value);
            void save(e.target.value);
          }}
        >
          <option value="">{t("defaultModel.auto")}</option>
          {stored !== "" && !names.includes(stored) && <option value={stored}>{t("defaultModel.missing", { model: stored })}</option>}
          {names.map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
        </select>
      </label>
    );
  }
  const status = modelListStatus(list, Date.now());
  const offered = suggestions(provider, data.customs, list);
  return (
    <div className="lr-field">
      <label htmlFor={"lr-ai-model-" + ident}>{label}</label>
      <div className="lr-field-row">
        <input
          id={"lr-ai-model-" + ident}
          value={value}
          disabled={busy}
          onChange={(e) => {
            setValue(e.target.value);
            setTyped(true);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing) void save(value);
          }}
          onBlur={() => typed && void save(value)}
        />
        <button type="button" className="lr-button" disabled={busy} onClick={() => void fetchList(true)}>
          {t("defaultModel.refresh")}
        </button>
      </div>
      <div role="listbox" aria-label={t("defaultModel.label")} className="lr-ai-suggestions">
        {offered.map((o) => (
          <button
            key={o.id}
            type="button"
            role="option"
            aria-selected={o.id === value}
            className="lr-tag"
            disabled={busy}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => {
              setValue(o.id);
              void save(o.id);
            }}
          >
            {o.id}
            {o.label && <span className="lr-muted"> {o.label}</span>}
          </button>
        ))}
      </div>
      {status && <p className="lr-muted lr-small">{status}</p>}
    </div>
  );
}

// A text field saved when it is left with a changed value.
function BlurField({
  label,
  placeholder,
  initial,
  disabled,
  onSave,
}: {
  label: string;
  placeholder: string;
  initial: string;
  disabled: boolean;
  onSave: (v: string) => void;
}) {
  const [value, setValue] = useState(initial);
  const [last, setLast] = useState(initial);
  useEffect(() => {
    setValue(initial);
    setLast(initial);
  }, [initial]);
  return (
    <label className="lr-field">
      <span>{label}</span>
      <input
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        onChange={(e) => setValue(e.target.value)}
        onBlur={() => {
          if (value.trim() === last.trim()) return;
          setLast(value);
          onSave(value.trim());
        }}
      />
    </label>
  );
}

function MilmEndpoint({ t, libPath, data, busy, run, setData }: Shared) {
  return (
    <>
      <BlurField
        label={t("milmEndpoint.label")}
        placeholder={t("milmEndpoint.placeholder")}
        initial={data.panel.settings.milm_endpoint ?? ""}
        disabled={busy}
        onSave={(v) =>
          void run(async () => {
            try {
              const settings = await callCommand("ai_update_settings", { libPath, milmEndpoint: v });
              setData((d) => ({ ...d, panel: { ...d.panel, settings } }));
              toast.success(t("milmEndpoint.saved"));
            } catch (e) {
              toast.error(t("milmEndpoint.failed", { message: errorMessage(e) }));
            }
          })
        }
      />
      <p className="lr-muted lr-small">{t("milmEndpoint.hint")}</p>
    </>
  );
}

function AdminLogs({ t }: { t: Translate }) {
  const [user, setUser] = useState("");
  const [rows, setRows] = useState<AdminRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const query = async () => {
    setLoading(true);
    try {
      const userId = user.trim() === "" ? null : user.trim();
      setRows(
        await callCommand("ai_admin_logs_query", { userId, provider: null, status: null, offset: 0, limit: 100 }),
      );
      setError(null);
    } catch (e) {
      setError(errorMessage(e));
      setRows(null);
    } finally {
      setLoading(false);
    }
  };
  return (
    <Card title={t("adminLogs.title")}>
      <p className="lr-muted lr-small">{t("adminLogs.hint")}</p>
      <div className="lr-field-row">
        <input
          value={user}
          placeholder={t("adminLogs.filter")}
          aria-label={t("adminLogs.filter")}
          onChange={(e) => setUser(e.target.value)}
        />
        <button type="button" className="lr-button" disabled={loading} onClick={() => void query()}>
          {t("adminLogs.query")}
        </button>
        <Tooltip box text={t("adminLogs.refresh")}>
          <button type="button" className="lr-icon-button" aria-label={t("adminLogs.refresh")} disabled={loading} onClick={() => void query()}>
            ⟳
          </button>
        </Tooltip>
      </div>
      {error && <p className="lr-error-text">{error}</p>}
      {rows && rows.length === 0 && <p className="lr-muted">{t("adminLogs.empty")}</p>}
      {rows && rows.length > 0 && (
        <ul className="lr-ai-logrows">
          {rows.map((r) => (
            <li key={r.id}>
              <details>
                <summary>
                  <strong>{r.user_id}</strong> {[r.provider, r.model, r.purpose].join(" / ")}{" "}
                  <span className="lr-muted">{Number.isNaN(Date.parse(r.ts)) ? r.ts : formatDateTime(new Date(r.ts))}</span>
                  <br />
                  {t("adminLogs.usage", {
                    status: r.status,
                    input: r.input_tokens,
                    output: r.output_tokens,
                    cost: Number(r.cost_cny ?? 0).toFixed(4),
                  })}
                  {r.error_code ? " · " + r.error_code : ""}
                </summary>
                <h5>{t("adminLogs.prompt")}</h5>
                <pre>{r.prompt}</pre>
                <h5>{t("adminLogs.response")}</h5>
                <pre>{r.response}</pre>
              </details>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

function KeysCard(props: Shared) {
  const { t, data } = props;
  const rows = [
    ...KEYED_ROWS.map((r) => ({ provider: { kind: r.kind } as Provider, label: r.label, region: r.region as string | null })),
    ...data.customs.map((c) => ({ provider: customProvider(c), label: c.name, region: null })),
  ];
  return (
    <Card title={t("cards.keys")} sub={t("cards.keysSubtitle")}>
      {rows.map((r) => (
        <KeyRow key={identOf(r.provider)} {...props} provider={r.provider} label={r.label} region={r.region} />
      ))}
    </Card>
  );
}

function KeyRow({ t, libPath, data, busy, run, reload, provider, label, region }: Shared & { provider: Provider; label: string; region: string | null }) {
  const ident = identOf(provider);
  const status = keyStatus(data.panel, ident);
  const count = data.panel.key_counts[ident] ?? 0;
  const [fields, setFields] = useState([""]);
  const typed = poolOf(fields);
  const statusText =
    status === "unreadable"
      ? t("providerKeys.unreadable")
      : status === "pool"
        ? t("providerKeys.pool", { count })
        : status === "stored"
          ? t("providerKeys.stored")
          : t("providerKeys.missing");
  const has = status === "stored" || status === "pool";
  const save = () =>
    run(async () => {
      const { key, count: n } = joinKeys(fields);
      try {
        await callCommand("ai_set_key", { provider, key });
        toast.success(t("toast.keysSaved", { name: label, count: n }));
        setFields([""]);
        await reload();
      } catch (e) {
        toast.error(t("toast.saveFailed", { message: errorMessage(e) }));
      }
    });
  const check = () =>
    run(async () => {
      try {
        const r = await callCommand("ai_ping_key_pool", {
          provider,
          inlineKeys: typed.length > 0 ? typed : null,
          libPath: pingLibPath(provider, libPath),
        });
        if (r.failures.length === 0) toast.success(pingText(label, r));
        else toast.error(pingText(label, r));
      } catch (e) {
        toast.error(t("toast.pingFailed", { name: label, detail: aiErrorText(readAiError(e)) }));
      }
    });
  const clear = () =>
    run(async () => {
      try {
        await callCommand("ai_clear_key", { provider });
        toast.success(t("toast.keyCleared", { name: label }));
        await reload();
      } catch (e) {
        toast.error(t("toast.clearFailed", { message: errorMessage(e) }));
      }
    });
  return (
    <details className="lr-ai-keyrow" data-ident={ident}>
      <summary>
        <span>{label}</span> {region && <span className="lr-muted">{t("providerKeys.region", { region })}</span>}
        <span className="lr-ai-keystatus" data-status={status}>
          {statusText}
        </span>
      </summary>
      <div className="lr-ai-keyform">
        {fields.map((f, i) => (
          <div key={i} className="lr-field-row">
            <input
              type="password"
              autoComplete="off"
              aria-label={`${label} API key ${i + 1}`}
              placeholder={has ? t("providerKeyForm.fieldStored") : t("providerKeyForm.field")}
              value={f}
              disabled={busy}
              onChange={(e) => setFields((old) => old.map((x, j) => (j === i ? e.target.value : x)))}
            />
            {i > 0 && (
              <button
                type="button"
                className="lr-button"
                aria-label={t("providerKeyForm.removeLabel", { index: i + 1 })}
                disabled={busy}
                onClick={() => setFields((old) => old.filter((_, j) => j !== i))}
              >
                {t("providerKeyForm.remove")}
              </button>
            )}
          </div>
        ))}
        <button type="button" className="lr-link" disabled={busy} onClick={() => setFields((old) => [...old, ""])}>
          {t("providerKeyForm.add")}
        </button>
        <p className="lr-muted lr-small">
          {status === "unreadable" ? t("providerKeyForm.unreadableHint") : t("providerKeyForm.hint", { count })}
        </p>
        <div className="lr-field-row">
          <button type="button" className="lr-button lr-button-primary" disabled={busy || typed.length === 0} onClick={() => void save()}>
            {t("providerKeyForm.save")}
          </button>
          <button type="button" className="lr-button" disabled={busy || (typed.length === 0 && !has)} onClick={() => void check()}>
            {t("providerKeyForm.check")}
          </button>
          {(has || status === "unreadable") && (
            <button type="button" className="lr-button" disabled={busy} onClick={() => void clear()}>
              {t("providerKeyForm.clear")}
            </button>
          )}
          {provider.kind !== "custom" && (
            <button
              type="button"
              className="lr-link"
              onClick={() => callCommand("open_provider_key_url", { provider: ident }).catch((e) => toast.error(errorMessage(e)))}
            >
              {t("providerKeyForm.keyPage")}
            </button>
          )}
        </div>
      </div>
    </details>
  );
}

interface CustomDraft {
  name: string;
  ident: string;
  base_url: string;
  model: string;
  api_format: ApiFormat;
}

const EMPTY_DRAFT: CustomDraft = { name: "", ident: "", base_url: "", model: "", api_format: "openai_compatible" };

const customForm = (t: Translate, formatLabel: Record<ApiFormat, string>): DraftSpec<CustomDraft> => ({
  className: "lr-ai-customform",
  fields: [
    { member: "name", label: t("custom.name"), placeholder: t("custom.name") },
    { member: "base_url", label: "base URL", placeholder: t("custom.baseUrl") },
    { member: "model", label: t("custom.model"), placeholder: t("custom.model") },
    {
      member: "api_format",
      label: "API format",
      formats: (Object.keys(formatLabel) as ApiFormat[]).map((f) => [f, formatLabel[f]] as const),
    },
  ],
  cancel: t("custom.cancel"),
  save: t("custom.save"),
});

function CustomCard({ t, libPath, data, busy, run, reload }: Shared) {
  const [draft, setDraft] = useState<CustomDraft | null>(null);
  const formatLabel: Record<ApiFormat, string> = {
    openai_compatible: t("custom.openai"),
    anthropic_compatible: t("custom.anthropic"),
    raw_http: t("custom.raw"),
  };
  const complete = !!draft && draft.name.trim() !== "" && draft.base_url.trim() !== "" && draft.model.trim() !== "";
  const save = () =>
    draft &&
    run(async () => {
      try {
        const stored = await callCommand("ai_custom_upsert", {
          libPath,
          config: {
            name: draft.name.trim(),
            ident: draft.ident,
            base_url: draft.base_url.trim(),
            model: draft.model.trim(),
            api_format: draft.api_format,
          },
        });
        toast.success(t("toast.customSaved", { name: stored.name }));
        setDraft(null);
        await reload();
        if (stored.api_format === "openai_compatible" && data.panel.keys_present[stored.ident]) {
          callCommand("ai_ping_key", { provider: { kind: "custom", name: stored.name }, inlineKey: null, libPath }).catch((e) =>
            toast.error(t("toast.customPingFailed", { name: stored.name, detail: aiErrorText(readAiError(e)) })),
          );
        }
      } catch (e) {
        toast.error(t("toast.saveFailed", { message: errorMessage(e) }));
      }
    });
  const remove = (ident: string, name: string) =>
    run(async () => {
      try {
        await callCommand("ai_custom_delete", { libPath, ident });
        toast.success(t("toast.customDeleted", { name }));
        await reload();
      } catch (e) {
        toast.error(t("toast.deleteFailed", { message: errorMessage(e) }));
      }
    });
  return (
    <Card title={t("custom.title")} sub={t("custom.subtitle")}>
      <button type="button" className="lr-button" disabled={busy || draft !== null} onClick={() => setDraft({ ...EMPTY_DRAFT })}>
        {t("custom.add")}
      </button>
      {data.customs.length === 0 && <p className="lr-muted">{t("custom.empty")}</p>}
      <ul className="lr-ai-customs">
        {data.customs.map((c) => (
          <li key={c.ident} data-ident={c.ident}>
            <strong>{c.name}</strong>
            <span className="lr-muted"> {[c.base_url, c.model, formatLabel[c.api_format] ?? c.api_format].join(" · ")}</span>
            <button type="button" className="lr-link" disabled={busy} onClick={() => setDraft({ ...c })}>
              {t("custom.edit")}
            </button>
            <button type="button" className="lr-link" disabled={busy} onClick={() => void remove(c.ident, c.name)}>
              {t("custom.delete")}
            </button>
          </li>
        ))}
      </ul>
      {draft && (
        <DraftForm spec={customForm(t, formatLabel)} draft={draft} setDraft={setDraft} canSave={complete && !busy} onSave={save} />
      )}
    </Card>
  );
}

function useDetection(shared: Shared, kind: "ollama" | "lmstudio") {
  const { libPath, run, setData, t } = shared;
  const command = kind === "ollama" ? "ai_detect_ollama" : "ai_detect_lmstudio";
  const detect = async (endpoint: string | null) => {
    try {
      const r = await callCommand(command, { endpoint, force: true });
      setData((d) => ({ ...d, [kind]: r }));
    } catch (e) {
      console.warn(`[ai settings] ${command}`, errorMessage(e));
    }
  };
  const saveEndpoint = (endpoint: string) =>
    run(async () => {
      try {
        const settings = await callCommand("ai_update_settings", {
          libPath,
          [kind === "ollama" ? "ollamaEndpoint" : "lmstudioEndpoint"]: endpoint,
          selectedModel: "",
        });
        setData((d) => ({ ...d, panel: { ...d.panel, settings } }));
        await detect(endpoint === "" ? null : endpoint);
      } catch (e) {
        toast.error(t(kind === "ollama" ? "toast.ollamaEndpointFailed" : "toast.lmstudioEndpointFailed", { message: errorMessage(e) }));
      }
    });
  return { detect, saveEndpoint };
}

// The shell of a local server's section: state, endpoint, models, error.
function LocalCard({
  shared,
  kind,
  title,
  state,
  placeholder,
  redetect,
  open,
  onToggle,
  models,
  children,
}: {
  shared: Shared;
  kind: "ollama" | "lmstudio";
  title: string;
  state: string;
  placeholder: string;
  redetect: string;
  open?: boolean;
  onToggle?: (open: boolean) => void;
  models: ReactNode;
  children?: (detectTyped: () => Promise<void>) => ReactNode;
}) {
  const { t, data, busy, run } = shared;
  const r = data[kind];
  const endpoint = (kind === "ollama" ? data.panel.settings.ollama_endpoint : data.panel.settings.lmstudio_endpoint) ?? "";
  const [typed, setTyped] = useState(endpoint);
  const { detect, saveEndpoint } = useDetection(shared, kind);
  const detectTyped = () => detect(typed.trim() === "" ? null : typed.trim());
  return (
    <details
      className="lr-ai-card lr-ai-local"
      data-kind={kind === "ollama" ? "ollama" : "lm_studio"}
      open={open}
      onToggle={(e) => onToggle?.((e.target as HTMLDetailsElement).open)}
    >
      <summary>
        <strong>{title}</strong> <span className="lr-muted">{state}</span>
      </summary>
      <EndpointRow
        t={t}
        placeholder={placeholder}
        initial={endpoint}
        busy={busy}
        onTyped={setTyped}
        onSave={(v) => void saveEndpoint(v)}
        redetect={redetect}
        onRedetect={() => void run(detectTyped)}
      />
      {children?.(detectTyped)}
      <ul className="lr-ai-models">{models}</ul>
      {r?.error && <p className="lr-error-text">{r.error}</p>}
    </details>
  );
}

function OllamaSection(shared: Shared) {
  const { t, data } = shared;
  const r = data.ollama;
  return (
    <LocalCard
      shared={shared}
      kind="ollama"
      title={t("ollama.title")}
      state={r?.available ? t("ollamaSection.detected", { count: r.models.length }) : t("ollamaSection.notDetected")}
      placeholder={t("ollamaSection.endpoint")}
      redetect={t("ollamaSection.redetect")}
      models={r?.models.map((m) => (
        <li key={m.name}>
          {m.name} {m.parameter_size && <span className="lr-muted">{m.parameter_size}</span>}
          {m.warn_level === "red" && <span className="lr-ai-warn"> {t("ollama.weak")}</span>}
          {m.warn_level === "yellow" && <span className="lr-ai-warn"> {t("ollamaSection.medium")}</span>}
        </li>
      ))}
    />
  );
}

function EndpointRow({
  t,
  placeholder,
  initial,
  busy,
  onTyped,
  onSave,
  redetect,
  onRedetect,
}: {
  t: Translate;
  placeholder: string;
  initial: string;
  busy: boolean;
  onTyped: (v: string) => void;
  onSave: (v: string) => void;
  redetect: string;
  onRedetect: () => void;
}) {
  const [value, setValue] = useState(initial);
  const last = useRef(initial);
  return (
    <div className="lr-field-row">
      <input
        aria-label={t("ollamaSection.endpointLabel")}
        placeholder={placeholder}
        value={value}
        disabled={busy}
        onChange={(e) => {
          setValue(e.target.value);
          onTyped(e.target.value);
        }}
        onBlur={() => {
          if (value.trim() === last.current.trim()) return;
          last.current = value;
          onSave(value.trim());
        }}
      />
      <button type="button" className="lr-button" disabled={busy} onClick={onRedetect}>
        {redetect}
      </button>
    </div>
  );
}

function LmStudioSection(shared: Shared) {
  const { t, data, busy, run, reload } = shared;
  const r = data.lmstudio;
  const [token, setToken] = useState("");
  const hasToken = !!data.panel.keys_present["lm_studio"];
  const kindText: Record<string, string> = {
    auth_required: t("lmStudioSection.authRequired"),
    endpoint_changed: t("lmStudioSection.endpointChanged"),
    keychain_unavailable: t("lmStudioSection.keychainUnavailable"),
  };
  const errorKind = !r?.available ? (r?.error_kind ?? null) : null;
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (errorKind && kindText[errorKind]) setOpen(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [errorKind]);
  const hint =
    errorKind === "auth_required"
      ? t(hasToken ? "lmStudioSection.hintRejected" : "lmStudioSection.hintAuth")
      : errorKind === "endpoint_changed"
        ? t("lmStudioSection.hintEndpointChanged")
        : errorKind === "keychain_unavailable"
          ? t("lmStudioSection.hintKeychain")
          : null;
  const lm: Provider = { kind: "lm_studio" };
  const tokenAction = (clear: boolean, detectTyped: () => Promise<void>) =>
    run(async () => {
      try {
        if (clear) await callCommand("ai_clear_key", { provider: lm });
        else await callCommand("ai_set_key", { provider: lm, key: token.trim() });
        setToken("");
        toast.success(t(clear ? "lmStudioSection.tokenCleared" : "lmStudioSection.tokenSaved"));
        await reload();
        await detectTyped();
      } catch (e) {
        toast.error(t(clear ? "lmStudioSection.tokenClearFailed" : "lmStudioSection.tokenSaveFailed", { message: errorMessage(e) }));
      }
    });
  return (
    <LocalCard
      shared={shared}
      kind="lmstudio"
      title={t("lmStudioSection.title")}
      state={
        r?.available
          ? t("ollamaSection.detected", { count: r.models.length })
          : (errorKind && kindText[errorKind]) || t("ollamaSection.notDetected")
      }
      placeholder={t("lmStudioSection.endpoint")}
      redetect={t("lmStudioSection.redetect")}
      open={open}
      onToggle={setOpen}
      models={r?.models.map((m) => <li key={m.name}>{m.name}</li>)}
    >
      {(detectTyped) => (
        <>
          {hint && <p className="lr-notice">{hint}</p>}
          <div className="lr-field-row">
            <input
              type="password"
              autoComplete="off"
              aria-label={t("lmStudioSection.tokenLabel")}
              placeholder={hasToken ? t("lmStudioSection.tokenStored") : t("lmStudioSection.tokenPlaceholder")}
              value={token}
              disabled={busy}
              onChange={(e) => setToken(e.target.value)}
            />
            <button
              type="button"
              className="lr-button"
              disabled={busy || token.trim() === ""}
              onClick={() => void tokenAction(false, detectTyped)}
            >
              {t("lmStudioSection.saveToken")}
            </button>
            {hasToken && (
              <button type="button" className="lr-button" disabled={busy} onClick={() => void tokenAction(true, detectTyped)}>
                {t("lmStudioSection.clearToken")}
              </button>
            )}
          </div>
          {hasToken && <p className="lr-muted lr-small">{t("lmStudioSection.tokenConfigured")}</p>}
        </>
      )}
    </LocalCard>
  );
}
