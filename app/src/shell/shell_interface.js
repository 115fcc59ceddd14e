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
 *   window.ondravel.restart()           -> Promise
 *       Stops the engine and starts the program afresh (after an update).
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
  const shell = Object.freeze({
    invoke: (name, args) => send({ command: String(name), args: args === undefined ? {} : args }),
    version: () => Promise.resolve("@VERSION@"),
    restart: () => send({ shell: "restart" }),
  });
  Object.defineProperty(window, "ondravel", { value: shell, enumerable: false, configurable: false, writable: false });
})();
