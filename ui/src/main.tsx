import "./index.css";
import { startInterface } from "./bootstrap";

void startInterface(() => import("./App"));
