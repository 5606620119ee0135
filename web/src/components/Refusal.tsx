import { useEffect, useRef } from 'react';

// Why an action was refused, shown beside the control that asked for it.
// The banner sits at the top of the page, out of sight once the operator
// has scrolled down to a form; this message is where they are looking, is
// scrolled into view should it fall below the window's edge, and is
// announced by screen readers as it appears.
export function Refusal({ text, className = 'settings-page__error' }: { text: string | null; className?: string }) {
  const message = useRef<HTMLParagraphElement | null>(null);
  useEffect(() => {
    // Only when a refusal appears: the state pushes that redraw the view
    // every two seconds must not pull the page back to it.
    if (text !== null) message.current?.scrollIntoView({ block: 'nearest' });
  }, [text]);
  if (text === null) return null;
  return (
    <p ref={message} className={className} role="alert">
      {text}
    </p>
  );
}
