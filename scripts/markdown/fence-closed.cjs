// A fenced code block whose closing line is missing swallows what follows: up to the end of the
// file (or of the list item or quote around it), or up to the next block's closing line, so that
// the prose between turns into code and the next block's opening line into a line of code. No
// built-in rule reports either, so this rule does:
// - a block that is still open where its container ends (micromark gives a closed block two
//   fence tokens, its opening and its closing line);
// - a line inside a block that opens a fence of the same kind (at least as long, with a
//   language): the missing closing line belongs before it. A block that shows Markdown with
//   fences in it uses a longer fence around them.
"use strict";

function* Walk(tokens) {
  for (const token of tokens) {
    yield token;
    yield* Walk(token.children);
  }
}

// A fence line as it stands inside a list item or a quote: the container's prefix, the fence's
// characters, then its info string.
const kFence = /^[\s>]*(`{3,}|~{3,})\s*([^\s`~]?)/;

module.exports = {
  names: ["fence-closed"],
  description: "Fenced code blocks must be closed",
  tags: ["code"],
  parser: "micromark",
  function: (params, onError) => {
    for (const token of Walk(params.parsers.micromark.tokens)) {
      if (token.type !== "codeFenced") continue;
      const fences = token.children.filter((child) => child.type === "codeFencedFence");
      const closed = fences.length >= 2;
      if (!closed) {
        onError({
          lineNumber: token.startLine,
          detail: `the fence opened here is still open at line ${token.endLine}`,
        });
      }
      const opening = kFence.exec(params.lines[token.startLine - 1]);
      if (!opening) continue;
      const last = closed ? token.endLine - 1 : token.endLine;
      for (let line = token.startLine + 1; line <= last; ++line) {
        const inner = kFence.exec(params.lines[line - 1]);
        if (inner && inner[2] !== "" && inner[1][0] === opening[1][0] &&
            inner[1].length >= opening[1].length) {
          onError({
            lineNumber: line,
            detail: `a fence opens inside the block of line ${token.startLine}: ` +
                    "is that block's closing line missing?",
          });
          break;
        }
      }
    }
  },
};
