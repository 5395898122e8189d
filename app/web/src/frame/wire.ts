// The records the backend's commands take and answer, as the interface
// reads and writes them: the command map is declared in these terms, and the
// screens use them from here (several re-export theirs from their modules).

// ---- libraries, folders, questions -------------------------------------------

export interface LibraryMeta {
  schema: string;
  id: string;
  name: string;
  subject: string;
  stage: string;
  createdAt: string;
  uuid: string | null;
  legacyId: string | null;
}

export interface LibraryEntry {
  path: string;
  meta: LibraryMeta | null;
  error: string | null;
}

export interface MediaReport {
  broken: number;
  invalid: number;
  orphan: number;
  brokenExamples: string[];
  invalidExamples: string[];
  orphanExamples: string[];
}

export interface FolderNode {
  id: string;
  name: string;
  description: string;
  tags: string[];
  items: string[];
  children: FolderNode[];
}

export interface FolderTree {
  schema: string;
  modificationTime: string;
  folders: FolderNode[];
}

export interface ConflictList {
  pairs: { id: string; baseName: string }[];
  orphans: { id: string; baseName: string }[];
  assets: { id: string; fileName: string; canonicalRel?: string | null }[];
  dirs?: { id: string; baseName: string; canonicalRel?: string | null; copyRel: string }[];
}

export interface AssetConflict {
  id: string;
  fileName: string;
  canonicalRel?: string | null;
  copyRel: string;
  mineAbs?: string | null;
  mineSize?: number | null;
  theirsAbs: string;
  theirsSize: number;
}

// A question's source beside its conflict copy (for an orphan copy,
// canonicalRel is null).
export interface TextConflict {
  id: string;
  baseName: string;
  canonicalRel: string | null;
  copyRel: string;
}

export interface DirConflict {
  id: string;
  baseName: string;
  canonicalRel?: string | null;
  copyRel: string;
}

export interface Diagnostic {
  rule: string;
  severity: string;
  message: string;
  line: number;
}

export interface IngestResult {
  placement: string;
  logicalName: string;
  writtenAt: string;
  deduped: boolean;
  hash: string | null;
}

export interface SaveOutcome {
  id: string;
  file: string;
  backupPath: string | null;
  reindexed: boolean;
  skipped: number;
  duplicateOf: string[];
}

export interface QuestionSource {
  qid: string;
  raw: string;
}

export interface RebuildReport {
  count: number;
  skipped: number;
  duplicateId: number;
  invalidUtf8Files?: string[];
}

export interface Deletion {
  id: string;
  rel: string;
  preview: string;
}

export interface FullConflictList {
  pairs: TextConflict[];
  orphans: TextConflict[];
  assets: AssetConflict[];
  dirs?: DirConflict[];
}

export interface SearchQuery {
  subject?: string;
  typeFilter?: string;
  query?: string;
  excludeIds?: readonly string[];
  limit?: number;
  sort?: string;
  [member: string]: unknown;
}

// ---- index and statistics ----------------------------------------------------

export interface Named {
  name: string;
  count: number;
}

export interface Facets {
  chapters: { path: string; count: number }[];
  tags: Named[];
  sources: Named[];
  points: Named[];
  counts: { all: number; unchaptered: number; untagged: number; trash: number };
}

export interface Bucket {
  lo: number;
  hi: number;
  count: number;
  lowConfidence: number;
}

export interface Distribution {
  total: number;
  withStats: number;
  buckets: Bucket[];
}

export interface KpStat {
  point: string;
  count: number;
  withStats?: number;
  avgPValue: number | null;
  lowConfidence: number;
  lastAssessed?: string | null;
}

export interface TrendPoint {
  date: string;
  avgPValue: number;
  count: number;
  lowConfidence: number;
}

export interface QualityPoint {
  id: string;
  pValue: number | null;
  discrimination: number | null;
  attempts: number | null;
}

// ---- composer ----------------------------------------------------------------

export type Variant = "student" | "teacher" | "answersOnly" | "mixed";

export type TitlePreset = "standard" | "compact" | "minimal";

export interface ExamItemWire {
  qid: string;
  score: number;
  spacingAfterMm?: number;
}

export interface ExamGroupWire {
  title: string;
  instruction?: string;
  items: ExamItemWire[];
}

export interface ExamLayoutWire {
  paper: string;
  titlePreset: TitlePreset;
  sealline: boolean;
}

// Members in the order the backend writes them.
export interface ExamPlanWire {
  examId?: string;
  name: string;
  subject: string;
  totalScore: number;
  examDate?: string;
  durationMin?: number;
  notice?: string;
  variant: Variant;
  template?: string;
  groups: ExamGroupWire[];
  layout?: ExamLayoutWire;
  allowMissing: boolean;
}

// A row of the template list; the optional members are written only when set.
export interface TemplateInfo {
  id: string;
  name: string;
  source: "builtin" | "user";
  paper: string;
  sealline: boolean;
  badOverride: boolean;
  scenario?: string;
  defaultVariant?: Variant;
  titlePreset?: TitlePreset;
  hasRawPreamble: boolean;
}

// One template's values as stored.
export interface TemplateDetail {
  id: string;
  source: "builtin" | "user";
  name: string | null;
  paper: string;
  zihao: string;
  sealline: boolean;
  rawPreamble: string | null;
  scenario?: string;
  defaultVariant?: Variant;
  titlePreset?: TitlePreset;
}

export interface RenderedExam {
  pdfPath: string;
  texPath: string | null;
  texSource: string | null;
  buildLogPath: string | null;
  warnings: string[];
  durationMs: number;
  estimatedDurationMs: number;
  // The engine that made the PDF.
  engine: "typst" | "xelatex";
}

export interface PreviewResult {
  pagePaths: string[];
  pageCount: number;
  refreshedPages: number;
  cacheHits: number;
  durationMs: number;
}

export type ExamRecordStatus = "draft" | "archived";

// Where a composed or saved record now is.
export interface ExamManifestRef {
  examId: string;
  examPath: string;
  status: ExamRecordStatus;
  updatedAt: number;
}

// A row of the draft list.
export interface ListEntry {
  examId: string;
  name: string;
  subject: string;
  totalScore: number;
  itemCount: number;
  status: ExamRecordStatus;
  updatedAt: number;
}

// A row of the archive list: the drifted ids, or null when drift is unknown.
export interface ArchiveEntry extends ListEntry {
  driftedQids: string[] | null;
}

export interface RenderOptions {
  allowMissing?: boolean;
  keepIntermediates?: boolean;
  variantOverride?: string | null;
}

// A stored plan as the backend writes it back: every member, null when unset.
export interface StoredPlan {
  examId: string | null;
  name: string;
  subject: string;
  totalScore: number;
  examDate: string | null;
  durationMin: number | null;
  notice: string | null;
  variant: Variant;
  template: string | null;
  groups: { title: string; instruction: string | null; items: Required<ExamItemWire>[] }[];
  layout: ExamLayoutWire | null;
  allowMissing: boolean;
}

// ---- handout -----------------------------------------------------------------

export type AnswerDisplay = "hidden" | "inline" | "appendix";

export type HandoutBlock =
  | { kind: "cover"; subtitle?: string }
  | { kind: "heading"; text: string; level: 1 | 2 }
  | { kind: "knowledgeSummary"; text: string }
  | { kind: "example"; qid: string; variationQids: string[] }
  | { kind: "practice"; qids: string[] }
  | { kind: "pageBreak" };

export interface HandoutPlanWire {
  documentKind: "handout";
  documentId?: string;
  title: string;
  subject: string;
  answerDisplay: AnswerDisplay;
  showSource: boolean;
  showDifficulty: boolean;
  blocks: HandoutBlock[];
}

// A stored handout plan as the backend writes it back: an unset id or
// subtitle is null.
export type StoredHandoutBlock = Exclude<HandoutBlock, { kind: "cover" }> | { kind: "cover"; subtitle: string | null };

export interface StoredHandout extends Omit<HandoutPlanWire, "documentId" | "blocks"> {
  documentId: string | null;
  blocks: StoredHandoutBlock[];
}

export interface ComposedHandout {
  documentId: string;
  documentPath: string;
  documentKind: "handout";
  updatedAt: number;
}

export interface RenderedHandout {
  pdfPath: string;
  // Empty when Typst rendered it.
  texPath: string;
  warnings: string[];
  durationMs: number;
}

// ---- AI ----------------------------------------------------------------------

export type ProviderKind =
  | "open_ai"
  | "anthropic"
  | "gemini"
  | "deep_seek"
  | "qwen"
  | "zhipu"
  | "kimi_cn"
  | "kimi_intl"
  | "mi_lm"
  | "ollama"
  | "lm_studio"
  | "custom";

export interface Provider {
  kind: ProviderKind;
  name?: string;
}

export type ApiFormat = "openai_compatible" | "anthropic_compatible" | "raw_http";

export interface FallbackModel {
  provider: Provider;
  model: string;
}

export interface AiSettingsRecord {
  consented: boolean;
  consented_at?: string | null;
  default_provider: Provider;
  selected_model: string | null;
  ollama_endpoint: string | null;
  lmstudio_endpoint: string | null;
  milm_endpoint: string | null;
  embedding_model?: string | null;
  fallback_models?: FallbackModel[];
}

export interface DetectedModel {
  name: string;
  parameter_size?: string | null;
  warn_level?: string;
}

export interface DetectResult {
  available: boolean;
  endpoint: string;
  models: DetectedModel[];
  error?: string | null;
  error_kind?: string | null;
}

export interface AiPanelState {
  settings: AiSettingsRecord;
  keys_present: Record<string, boolean>;
  key_counts: Record<string, number>;
  key_errors: Record<string, boolean>;
  ollama?: DetectResult | null;
  lmstudio?: DetectResult | null;
}

export interface CustomProvider {
  name: string;
  ident: string;
  base_url: string;
  model: string;
  api_format: ApiFormat;
}

export interface PingPool {
  total: number;
  passed: number;
  failures: { index: number; code: string; message: string }[];
}

export interface ModelList {
  models: { id: string; display_name?: string | null }[];
  fetched_at: number;
  from_cache?: boolean;
  error?: string | null;
  error_kind?: string | null;
}

export interface AdminRow {
  id: string;
  user_id: string;
  ts: string;
  provider: string;
  model: string;
  purpose: string;
  qid_hash: string;
  prompt: string;
  response: string;
  input_tokens: number;
  output_tokens: number;
  cost_cny: number;
  status: string;
  error_code: string;
}

// The desktop configuration the cloud publishes; absent values are null.
export interface AdminConfigReply {
  questionTypes: { name: string; level: number | null; sortOrder: number | null }[];
  presetSubjects: { title: string; category: string | null }[];
  syncProtocolVersion: number | null;
  minSupportedVersion: string | null;
}

export interface TokenUsage {
  input_tokens: number;
  output_tokens: number;
}

export interface RagReply {
  text: string;
  citations: { qid: string; valid: boolean }[];
  usage: TokenUsage;
  cost_cny: number;
}

export interface FigureResult {
  success: boolean;
  attempts: number;
  tikz: string;
  diagnostics: string[];
  png_path?: string | null;
  usage: TokenUsage;
  cost_cny: number;
}

export interface InvokeReply {
  text: string;
  usage: TokenUsage;
  cost_cny: number;
}

export interface AiLogEntry {
  ts: number;
  provider: string;
  model: string;
  purpose: string;
  qid_hash: string;
  input: string;
  output: string;
  input_tokens: number;
  output_tokens: number;
  cost_cny: number;
  pricing_known: boolean;
  status: string;
  error_code: string;
  candidate_qid_hashes: string[];
}

// A model request as the AI screens build it (provider, model, prompt and
// the feature's own members).
export type AiRequest = { provider: Provider; model: string } & Record<string, unknown>;

// ---- OCR ---------------------------------------------------------------------

export type OcrKind = "mineru_saas" | "mathpix" | "custom";

export interface OcrProvider {
  kind: OcrKind;
  name?: string;
}

export type OcrApiFormat = "mineru_compatible" | "mathpix";

export interface OcrPreset {
  provider: OcrProvider;
  ident: string;
  label: string;
  region: string;
  execution: string;
  api_format: OcrApiFormat;
  needs_api_key: boolean;
  is_default: boolean;
  supports_math: boolean;
  supports_tables: boolean;
  cost_hint: string;
  note: string;
}

export interface OcrCustomProvider {
  name: string;
  ident: string;
  base_url: string;
  api_format: OcrApiFormat;
}

export interface OcrSettingsRecord {
  active_provider: OcrProvider | null;
  removed_provider_notice?: string;
}

// ---- OCR import and batches -------------------------------------------------

export interface OcrPipelineInput {
  filePath: string;
  libPath: string;
  ocrProvider: OcrProvider;
  ocrApiKey?: string;
  aiProvider: Provider;
  aiModel: string;
  aiApiKey?: string;
  maxAiWindows?: number;
}

export type OcrBatchPipelineInput = Omit<OcrPipelineInput, "filePath"> & { filePaths: readonly string[] };

export interface AnswerPairingStats {
  answerItems: number;
  keyedAnswers: number;
  filled: number;
  filledObjective: number;
  agreed: number;
  conflicts: number;
  uncertain: number;
  answerFragments: number;
  noAnswerInKey: number;
  pairedObjectiveAnswered: number;
  pairedSubjectiveAnswered: number;
}

// A staged candidate as the backend writes it (snake_case keys).
export type StagedCandidateRecord = { item_id: string; tex: string } & Record<string, unknown>;

export interface OcrPipelineResult {
  candidates: StagedCandidateRecord[];
  dedupHits: number;
  ocrPages: number;
  sourcePageCount: number;
  contentPageIndices: number[];
  lowQualityCount: number;
  failedPageCount: number;
  answerPairing: AnswerPairingStats;
}

export interface OcrBatchFileOutcome {
  filePath: string;
  status: "done" | "failed";
  candidateCount: number;
  failedPageCount: number;
  error: string | null;
}

export interface OcrBatchPipelineResult {
  batchId: string;
  files: OcrBatchFileOutcome[];
  candidates: StagedCandidateRecord[];
}

export interface ImportBatch {
  batchId: string;
  sourceType: string;
  totalFiles: number;
  status: "processing" | "completed" | "completed_with_errors";
  createdAt: number;
  updatedAt: number;
  dismissedAt: number | null;
}

export interface ImportBatchRecoveryPreview {
  batchId: string;
  requiresExplicitStart: true;
  recoverablePaths: string[];
  skippedFiles: { path: string; reason: string }[];
}

// ---- agents: MCP and the REST API --------------------------------------------

export interface McpSettings {
  enabled: boolean;
  enabled_at: string | null;
  http_port: number | null;
  http_bind: string;
  http_token: string | null;
  transport?: string;
}

export interface McpHttpStatus {
  addr: string;
  token: string;
}

export interface RestSettings {
  enabled: boolean;
  enabled_at: string | null;
  bind: string;
  port: number | null;
}

export interface TokenRow {
  id: number;
  name: string;
  scope: "read" | "read_write";
  createdAt: string;
  lastUsedAt: string | null;
  revokedAt: string | null;
}

export interface RestStatus {
  addr: string;
  lib_path: string;
}

// ---- plugins ----------------------------------------------------------------

export interface BuiltinPlugin {
  id: string;
  name: string;
  version: string;
  author: string;
  description: string;
  permissions: string[];
  hasPanel: boolean;
  installed: boolean;
  installedVersion: string | null;
}

export interface InstalledPlugin {
  id: string;
  name: string;
  version: string;
  author: string;
  description: string;
  enabled: boolean;
  hasPanel: boolean;
  broken: string | null;
  declaredPermissions: string[];
  authorizedPermissions: string[];
}

// A package's manifest.json as read.
export interface ManifestPreview {
  id: string;
  name: string;
  version: string;
  minAppVersion: string;
  author: string;
  description: string;
  backend: { wasm: string; hooks: string[] } | null;
  panel: { entry: string; title: string; icon: string | null } | null;
  permissions: string[];
}

// ---- import staging and the inbox -------------------------------------------

export interface OcrRegion {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface CandidateLint {
  rule: string;
  severity: string;
  line: number;
  message: string;
}

export interface CandidateFlag {
  code: string;
  reason: string;
  severity: string;
}

export interface InboxErrorRecord {
  code: string;
  message: string;
  retryable: boolean;
  attempts: number;
}

export interface CandidateQuestion {
  item_id: string;
  tex: string;
  type: string | null;
  subject: string | null;
  answer: string | null;
  confidence: number;
  source_type: string;
  source_ref: string;
  ocr_region?: OcrRegion;
  dup_hint: { qid: string; similarity: number } | null;
  duplicates?: { qid: string; similarity: number; source: string; raw: string }[];
  status: string;
  created_at: string;
  note: string | null;
  lint: CandidateLint[];
  ocr: { job_id: string; page_index: number; question_index: number; import_key: string; tried_providers: OcrProvider[] } | null;
  error: InboxErrorRecord | null;
  updated_at: string | null;
  flags: CandidateFlag[];
  answer_verification: { status: string; verifier_answer: string | null; reason: string } | null;
  count_mismatch_warning?: { expected_count: number; actual_count: number; start_line: number; end_line: number; retry_error?: string };
  import_run?: string;
  copy_digest?: string;
}

// The staged candidates of several texts or files, and each one that failed.
export interface StageFilesOutcome {
  candidates: CandidateQuestion[];
  failures: { file: string; error: string }[];
}

export interface ExcelSheetPreview {
  name: string;
  headers: string[];
  sample_rows: string[][];
  guessed: string[];
  row_count: number;
}

// The questions of an export that an import of its pack would refuse, and why.
export interface ExportCheck {
  question_count: number;
  refused: { id: string; message: string; reasons: { line: number; message: string }[] }[];
}

// Reassigned and failed questions as [old id, new id] and [id, message].
export interface PackImportReport {
  imported: string[];
  skipped_duplicate: string[];
  reassigned: [string, string][];
  failed: [string, string][];
}

export interface InboxItem {
  id: string;
  origin: "pending" | "library" | "ocr_page";
  status: "ready_to_import" | "needs_review" | "failed";
  candidate: CandidateQuestion | null;
  question_id: string | null;
  job_id: string | null;
  page_index: number | null;
  error: InboxErrorRecord | null;
  created_at: string;
  updated_at: string;
}

export interface ImportEventRecord {
  ts: string;
  event: string;
  source_type: string;
  count: number;
  detail: string;
}

export interface BatchApproveOutcome {
  succeeded: { qid: string; file: string; dup_confirmed: boolean; source_type: string }[];
  failed: { item_id: string; error: string }[];
}

// The reply of 导入所选's batch; `stopped`: asked to stop, the ids after its last step stay staged.
export interface ApproveBatchOutcome extends BatchApproveOutcome {
  stopped: boolean;
}

export interface OcrReprocessOutcome {
  candidates: CandidateQuestion[];
  removedItemIds: string[];
}

export interface PendingCrashReport {
  message: string;
  location: string | null;
  backtraceLines: string[];
  appVersion: string;
  timestampMs: number;
}

export interface CrashConsentState {
  consentSet: boolean;
  consented: boolean;
  hasPendingCrash: boolean;
  pendingCrash: PendingCrashReport | null;
  // False in a build without a report service: nothing to ask then.
  serviceConfigured: boolean;
}

export interface TelemetryHistoryRow {
  id: number;
  created_at: number;
  event: string;
  properties: unknown;
}

export interface InterfaceLogEntry {
  ts: number;
  source: string;
  identity: string;
  tool: string;
  inputSummary: string;
  resultSummary: string;
  durationMs: number;
  status: string;
}

export interface CloudClearOutcome {
  cloud_deleted: boolean;
  cloud_async: boolean;
  local_cleared: boolean;
  cloud_error: string | null;
}

export interface LogsBundleResult {
  entry_count: number;
  file_count: number;
  bytes: number;
  out_path: string;
}

// ---- cloud account ------------------------------------------------------------

export interface AuthSession {
  sub: string;
  email: string | null;
  name: string | null;
  picture: string | null;
}

export interface WechatBindStatus {
  bound: boolean;
  categories: string[] | null;
  unsubscribed: boolean;
}

export interface WechatSubscribeStatus {
  authorizedCategories: string[];
  configuredCategories: string[];
}

export interface WechatQrcode {
  qrcodeUrl: string;
  sceneId: number;
  expiresIn: number;
}

export interface EmailStatus {
  hasApiKey: boolean;
  hasFromEmail: boolean;
  configured: boolean;
}

export interface Contribution {
  contributionId: string;
  questionHash: string;
  contributedAt: string;
  revokedAt: string | null;
  purgeCompletedAt: string | null;
}

export interface ContributionList {
  contributions: Contribution[];
  activeCount: number;
}

export type RevokeTarget = { kind: "single"; contributionId: string } | { kind: "all" };

// Cloud sync.
// Why a question took no part; the reason says it in Chinese, with detail.
export type SyncCause =
  | "unreadableSource"
  | "conflictFolder"
  | "invalidId"
  | "noSourceText"
  | "pathExists"
  | "writeFailed"
  | "readFailed"
  | "renameBlocked"
  | "renameFailed"
  | "conflictCopyFailed"
  | "backupFailed"
  | "deleteFailed"
  | "media"
  | "deletionNotSent";

export interface SyncUnreadable {
  localQid: string;
  reason: string;
  cause: SyncCause;
}

export interface CloudSyncStatus {
  libraryUuid: string;
  registered: boolean;
  syncedCount: number;
  pendingCount: number;
  pendingDeletions: string[];
  lastSyncedAt: number | null;
  unreadable: SyncUnreadable[];
  pullUnapplied: SyncUnreadable[];
}

export interface SyncPushResult {
  push: {
    pushed: number;
    created: number;
    updated: number;
    skipped: number;
    skippedWriteback: number;
    rebuiltFromManifest: number;
    unreadable: SyncUnreadable[];
    hashMismatch: number;
    deletedPushed: number;
    rev: number;
    bundled: number;
    partialRejected: number;
  };
  media: {
    uploaded: number;
    deduped: number;
    refsRegistered: number;
    failed: { hash: string; filename: string; reason: string }[];
    error: string | null;
  };
}

export interface SyncPullResult {
  pulledNew: number;
  pulledUpdated: number;
  mediaHydrated: number;
  mediaFailed: number;
  deletedLocal: number;
  mergedWritten: number;
  conflictsWritten: number;
  skippedConflict: number;
  renamed: number;
  unreadable: SyncUnreadable[];
}

export interface ConfirmDeletionsResult {
  confirmed: number;
  failed: SyncUnreadable[];
  refused: boolean;
  refusedCount: number;
}

export interface MemberOrganizations {
  organizations: {
    organizationId: string;
    name: string;
    isPersonal: boolean;
    role: string;
    subjects: { subjectId: string; title: string; code: string }[];
  }[];
}

export interface CloudConflict {
  cloudUuid: string;
  localQid: string | null;
  copyRel: string;
  mine: string | null;
  theirs: string | null;
  merged: string | null;
}

// ---- the toolchain and replies passed on as they came -------------------------

export interface ToolchainCheck {
  xelatex: boolean;
  pdf2img: boolean;
  sandbox: boolean;
  ok: boolean;
  detail: {
    xelatex: string | null;
    pdftoppm: string | null;
    pdftocairo: string | null;
    pdfcrop: string | null;
    gs: string | null;
  };
}

// Any JSON: what a service or a plugin answered, passed on as it came.
export type JsonValue = string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue };
