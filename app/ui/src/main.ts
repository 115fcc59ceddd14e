import { createApp } from "vue";
import App from "./App.vue";
import { createStore } from "./store";
import "./style.css";

createApp(App, { store: createStore() }).mount("#app");
