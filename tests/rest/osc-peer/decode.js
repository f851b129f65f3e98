// Test-only second OSC peer: reads captured datagrams, one per line as hex, from standard
// input and prints each as the osc package decodes it, one JSON line per datagram.
"use strict";
const osc = require("osc");
const readline = require("readline");

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (line) => {
    const hex = line.trim();
    if (hex === "") return;
    try {
        const packet = osc.readPacket(new Uint8Array(Buffer.from(hex, "hex")), { metadata: true });
        process.stdout.write(JSON.stringify(packet) + "\n");
    } catch (e) {
        process.stdout.write(JSON.stringify({ error: String(e) }) + "\n");
    }
});
