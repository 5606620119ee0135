export function StatusDot({ color, label, className }: { color: string; label: string; className: string }) {
  return <span className={className} style={{ background: color }} title={label} />;
}
