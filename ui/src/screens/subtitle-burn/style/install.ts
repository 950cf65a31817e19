// Imported once at start-up: the burn stores load and the AI subtitles store reads them for burn-in.
import { installBurnInSources } from "./stores";

installBurnInSources();
