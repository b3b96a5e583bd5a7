// Headline figures as a grid of small tiles: label, value and the value's colour class.
export type Figure = [label: string, value: string | number, tone?: string];

export function Figures({ figures }: { figures: Figure[] }) {
  return (
    <div className="stats">
      {figures.map(([label, value, tone]) => (
        <div key={label}>
          <span>{label}</span>
          <b className={tone}>{value}</b>
        </div>
      ))}
    </div>
  );
}
