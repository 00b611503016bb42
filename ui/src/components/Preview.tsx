// The tail of a conversation as chat bubbles: mine on the right, theirs on the left, each one
// line cut with an ellipsis, the reactions beside it. Texts are rendered as text, never as markup.
import type { PreviewLine } from "../rules/conversations";

export function Preview({ lines }: { lines: PreviewLine[] }) {
  if (lines.length === 0) return null;
  return (
    <div className="preview">
      {lines.map((line, i) => (
        <div key={i} className={line.fromMe ? "bubble-row mine" : "bubble-row"}>
          <span className={line.deleted ? "bubble deleted" : "bubble"}>{line.text}</span>
          {line.reactions !== "" && <span className="reactions">{line.reactions}</span>}
        </div>
      ))}
    </div>
  );
}
