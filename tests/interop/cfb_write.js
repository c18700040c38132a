// Writes a compound file with the npm package "cfb": node cfb_write.js OUT NAME=FILE...
"use strict";
const fs = require("fs");
const path = require("path");
const CFB = require(path.join(process.env.KESTRIN_NPM_MODULES, "cfb"));

const [out, ...streams] = process.argv.slice(2);
const container = CFB.utils.cfb_new();
for (const pair of streams) {
    const at = pair.indexOf("=");
    CFB.utils.cfb_add(container, "/" + pair.slice(0, at), fs.readFileSync(pair.slice(at + 1)));
}
fs.writeFileSync(out, CFB.write(container, { type: "buffer", fileType: "cfb" }));
