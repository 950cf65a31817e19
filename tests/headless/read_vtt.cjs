// Reads a WebVTT file with the webvtt-parser package from the interface's node_modules and
// prints what it found: {"errors": ["<message> (line <n>)", ...], "cues": <count>}.
// Usage: node read_vtt.cjs <ui folder> <file.vtt>
const fs = require('fs');
const path = require('path');
const { createRequire } = require('module');

const fromUi = createRequire(path.resolve(process.argv[2], 'package.json'));
const { WebVTTParser } = fromUi('webvtt-parser');
const tree = new WebVTTParser().parse(fs.readFileSync(process.argv[3], 'utf8'), 'metadata');
process.stdout.write(
  JSON.stringify({
    errors: tree.errors.map((e) => `${e.message} (line ${e.line})`),
    cues: tree.cues.length,
  }),
);
