/// <reference types="vite/client" />
declare module "virtual:norvane-utilities.css";
