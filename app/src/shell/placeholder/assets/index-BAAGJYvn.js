// A stand-in page until the real one is built: it asks for the engine status
// once and shows the answer, so the whole road from page to dispatcher can be
// seen and tested.
const shell = window.ondravel;
const status = document.getElementById("status");
const version = document.getElementById("version");

shell.version().then((text) => {
  version.textContent = `版本 ${text}`;
});

shell
  .invoke("get_status", {})
  .then((answer) => {
    status.textContent = JSON.stringify(answer, null, 2);
    status.dataset.state = "ok";
  })
  .catch((error) => {
    status.textContent = `读取状态失败: ${error}`;
    status.dataset.state = "error";
  });
