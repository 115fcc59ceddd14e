// Pure rules of the page, kept apart from the components so each can be
// checked against a table of cases.

/** The text after the last "/" or "\": paths come from Windows and POSIX alike. */
export function fileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

export function formatKb(bytes: number): string {
  return `${(bytes / 1024).toFixed(1)} KB`;
}

const maxLimit = 4_294_967_295;

/** The history's `limit`: a whole number of rows, or null for the command's own default. */
export function historyLimit(value: number | string | null | undefined): number | null {
  const n = typeof value === "number" ? value : value == null || value.trim() === "" ? NaN : Number(value);
  if (!Number.isFinite(n)) return null;
  const whole = Math.trunc(n);
  return whole >= 1 ? Math.min(whole, maxLimit) : null;
}

/** The history's `task`: the selection trimmed, or null for all tasks. */
export function historyTask(filter: string): string | null {
  const t = filter.trim();
  return t === "" ? null : t;
}

export interface NewTaskFields {
  name: string;
  watch: string;
  output: string;
}

/** Trims the form's fields and checks them in the order the user reads them. */
export function checkNewTask(fields: NewTaskFields): { error: string } | { task: NewTaskFields } {
  const task = { name: fields.name.trim(), watch: fields.watch.trim(), output: fields.output.trim() };
  if (task.name === "") return { error: "任务名不能为空" };
  if (task.watch === "") return { error: "输入目录不能为空" };
  if (task.output === "") return { error: "输出目录不能为空" };
  return { task };
}

const generatedSeparator = "\n---生成内容---\n";
const validationPrefix = "生成内容未通过校验: ";

/**
 * What a failed generation shows: the message, and, when the service's reply
 * came back but did not validate, that reply for the preview.
 */
export function generationFailure(err: string): { message: string; preview?: string } {
  if (err.includes("请先在设置中配置")) {
    return { message: `${err}，请切换到「设置」页签填写 API 密钥并保存后再生成` };
  }
  const cut = err.indexOf(generatedSeparator);
  if (cut >= 0) {
    let reason = err.slice(0, cut);
    if (reason.startsWith(validationPrefix)) reason = reason.slice(validationPrefix.length);
    return {
      message: `生成内容未通过校验：\n${reason}\n生成内容已放入预览框，可修改后「应用」，或复制去追问`,
      preview: err.slice(cut + generatedSeparator.length),
    };
  }
  return { message: `生成失败: ${err}` };
}

/** Whole percent received, held below 100 until the installer says it is done. */
export function downloadPercent(received: number, total: number): number {
  return Math.min(99, Math.floor((received / total) * 100));
}
