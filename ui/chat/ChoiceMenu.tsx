// A compact choice button whose list opens on demand (a native select would put its
// entries in the page's option list even while closed).
import { useRef, useState } from "react";
import { useOutsidePress } from "../frame/controls";

export interface Choice {
  value: string;
  label: string;
  disabled?: boolean;
}

export function ChoiceMenu({
  label,
  value,
  choices,
  disabled,
  title,
  onChoose,
}: {
  label: string;
  value: string;
  choices: Choice[];
  disabled?: boolean;
  title?: string;
  onChoose: (value: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useOutsidePress(open, [box], () => setOpen(false));
  const current = choices.find((c) => c.value === value)?.label ?? value;
  return (
    <div className="nv-choice" ref={box}>
      <button
        className="nv-chat-select"
        aria-label={`${label}: ${current}`}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled}
        title={title}
        onClick={() => setOpen(!open)}
        onKeyDown={(e) => e.key === "Escape" && setOpen(false)}
      >
        <span data-free-text>{current}</span> <span aria-hidden>▾</span>
      </button>
      {open && (
        <div className="nv-choice-menu" role="menu" aria-label={label}>
          {choices.map((c) => (
            <button
              key={c.value}
              role="menuitemradio"
              aria-checked={c.value === value}
              disabled={c.disabled}
              className="nv-choice-item"
              onClick={() => {
                setOpen(false);
                onChoose(c.value);
              }}
            >
              <span data-free-text>{c.label}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
