/*
 * The page-side shell interface, injected before any script of the page runs.
 *
 *   window.ondravel.invoke(name, args)  -> Promise
 *       Calls the program's command `name` with `args` (an object; omitted
 *       means {}). Resolves with the command's JSON answer; rejects with the
 *       command's one error text (a string), also for an unknown command
 *       ("未知命令: {name}") and for malformed arguments.
 *   window.ondravel.version()           -> Promise<string>
 *       The program's version, "@VERSION@".
 *   window.ondravel.checkUpdate()       -> Promise<null | {version, notes, date}>
 *       Asks the update feed. Resolves null when it offers nothing newer,
 *       else the offer (notes and date are null when the feed has none).
 *       Rejects with the error text, e.g. "未配置更新地址，无法检查更新".
 *   window.ondravel.downloadAndInstall(onEvent) -> Promise<void>
 *       Downloads the update the last check offered, verifies its signature
 *       and installs it over the program file. onEvent is called in order
 *       with {event: "Started", data: {contentLength}} (no contentLength when
 *       the server sends none), {event: "Progress", data: {chunkLength}} for
 *       each chunk, then {event: "Finished"} once all bytes are in. Resolves
 *       once installed; rejects with the error text, and then nothing was
 *       installed. An exception thrown by onEvent is reported on the console
 *       and does not stop the download.
 *   window.ondravel.restart()           -> Promise
 *       Stops the engine, lets the files in hand finish and runs the program
 *       file afresh in this process. Never resolves when it works (the page
 *       goes with the process); rejects with the error text when it does not.
 *
 * Every call is one message with reply on the script message handler
 * "ondravel": {command, args} for invoke, {shell: name} for the others. A
 * download's events are fetched by asking: {shell: "downloadAndInstall"}
 * answers {download: id} at once; each {shell: "downloadEvents", download: id}
 * then answers {events: [...]} with every event since the previous one
 * (waiting until there is one), and the last answer also holds either
 * installed: true or error: text.
 *
 * Only the page served by the program itself (ondravel://app/) can reach
 * the program; any other page gets a rejection.
 */
(() => {
  "use strict";
  const channel = window.webkit.messageHandlers.ondravel;
  const send = (message) =>
    channel.postMessage(JSON.stringify(message)).then(
      (answer) => JSON.parse(answer),
      (error) => {
        throw typeof error === "string" ? error : (error && error.message) || String(error);
      },
    );
  const follow = async (download, onEvent) => {
    for (;;) {
      const batch = await send({ shell: "downloadEvents", download });
      for (const event of batch.events) {
        try {
          if (typeof onEvent === "function") onEvent(event);
        } catch (error) {
          console.error(error);
        }
      }
      if (batch.error !== undefined) throw batch.error;
      if (batch.installed) return;
    }
  };
  const shell = Object.freeze({
    invoke: (name, args) => send({ command: String(name), args: args === undefined ? {} : args }),
    version: () => Promise.resolve("@VERSION@"),
    checkUpdate: () => send({ shell: "checkUpdate" }),
    downloadAndInstall: (onEvent) =>
      send({ shell: "downloadAndInstall" }).then(({ download }) => follow(download, onEvent)),
    restart: () => send({ shell: "restart" }),
  });
  Object.defineProperty(window, "ondravel", { value: shell, enumerable: false, configurable: false, writable: false });
})();
