// The only place that touches what the desktop program injects into the page
// (and the web view's own dialog and clipboard), so that a rename there is a
// one-line change here.
import type { CommandName, Commands, DownloadEvent, UpdateInfo } from "./types";

interface HostInterface {
  invoke(name: string, args?: object): Promise<unknown>;
  version(): Promise<string>;
  checkUpdate(): Promise<UpdateInfo | null>;
  downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<void>;
  restart(): Promise<void>;
}

declare global {
  interface Window {
    ondravel?: HostInterface;
  }
}

function host(): HostInterface {
  const h = window.ondravel;
  if (!h) throw new Error("window.ondravel is missing: the page runs outside the desktop program");
  return h;
}

/** A failed command answers one text; anything else thrown is turned into one. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e && typeof e.message === "string") return e.message;
  return String(e);
}

// The AI commands wait up to 60 s for the service on the native side; every
// other command answers at once unless the program is stuck. Past these the
// page gives up on the answer so that its buttons come back.
const slowCommands: ReadonlySet<CommandName> = new Set(["ai_generate_script", "test_ai_connection"]);
export const commandDeadlineMs = { normal: 30_000, slow: 90_000 };

function withDeadline<T>(name: string, pending: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(`命令 ${name} 超时：${ms / 1000} 秒内无应答`), ms);
    pending.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (e) => {
        clearTimeout(timer);
        reject(errorText(e));
      },
    );
  });
}

type ArgsOf<K extends CommandName> = Commands[K]["args"];

/** Calls a command; rejects with its error text. */
export function invoke<K extends CommandName>(
  name: K,
  ...args: ArgsOf<K> extends undefined ? [] : [ArgsOf<K>]
): Promise<Commands[K]["result"]> {
  let pending: Promise<unknown>;
  try {
    pending = args.length ? host().invoke(name, args[0] as object) : host().invoke(name);
  } catch (e) {
    return Promise.reject(errorText(e));
  }
  const ms = slowCommands.has(name) ? commandDeadlineMs.slow : commandDeadlineMs.normal;
  return withDeadline(name, pending, ms) as Promise<Commands[K]["result"]>;
}

export async function programVersion(): Promise<string> {
  return host().version();
}

export async function checkUpdate(): Promise<UpdateInfo | null> {
  return host().checkUpdate();
}

export async function downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<void> {
  return host().downloadAndInstall(onEvent);
}

export async function restart(): Promise<void> {
  return host().restart();
}

export function confirm(question: string): boolean {
  return window.confirm(question);
}

export async function writeClipboard(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) return navigator.clipboard.writeText(text);
  // Web views that do not count the page as a secure context have no
  // asynchronous clipboard; the old copy command still works there.
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  const copied = document.execCommand("copy");
  area.remove();
  if (!copied) throw new Error("剪贴板不可用");
}
