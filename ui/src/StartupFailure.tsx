// Shown when the screens cannot be loaded. Needs nothing of the screens chunk; its texts are the
// same in every language.

function messageOf(error: unknown): string {
  if (error instanceof Error && error.message.trim() !== "") return error.message;
  if (error !== null && typeof error === "object") {
    const message = (error as { message?: unknown }).message;
    if (typeof message === "string" && message.trim() !== "") return message;
  }
  return "启动时同步开发模式失败";
}

export function StartupFailure({ error }: { error: unknown }) {
  return (
    <div className="flex h-full items-center justify-center bg-background p-6 text-foreground" data-testid="startup-failure">
      <div className="w-full max-w-md rounded-2xl border bg-card p-6">
        <h1 className="text-lg font-semibold">启动失败</h1>
        <p className="mt-2 text-sm text-muted-foreground">开发模式同步没成功，已经停止继续加载，避免读错本地数据。</p>
        <pre className="mt-4 rounded-lg bg-muted p-3 text-xs break-words whitespace-pre-wrap" data-testid="startup-error">
          {messageOf(error)}
        </pre>
        <button
          type="button"
          className="mt-4 h-9 rounded-md bg-primary px-4 text-[13px] font-medium text-primary-foreground hover:bg-primary/90"
          onClick={() => window.location.reload()}
        >
          重新试一次
        </button>
      </div>
    </div>
  );
}
