import { fmtNum, fmtTime } from '../format';

export interface EquityPoint {
  ts: number;
  equity: number;
}

interface Series {
  name: string;
  points: EquityPoint[];
  color: string;
}

const W = 720;
const H = 220;
const PAD = 36;

// Equity curves as an SVG line chart.
export function EquityChart({ series }: { series: Series[] }) {
  const all = series.flatMap((s) => s.points).filter((p) => Number.isFinite(p.ts) && Number.isFinite(p.equity));
  if (all.length < 2) return <div className="empty">暂无权益曲线</div>;
  const x0 = Math.min(...all.map((p) => p.ts));
  const x1 = Math.max(...all.map((p) => p.ts));
  let y0 = Math.min(...all.map((p) => p.equity));
  let y1 = Math.max(...all.map((p) => p.equity));
  if (y0 === y1) {
    y0 -= 1;
    y1 += 1;
  }
  const sx = (t: number) => PAD + ((t - x0) / (x1 - x0 || 1)) * (W - 2 * PAD);
  const sy = (v: number) => H - PAD / 2 - ((v - y0) / (y1 - y0)) * (H - PAD);
  return (
    <figure className="chart">
      <svg viewBox={`0 0 ${W} ${H}`} role="img" aria-label="权益曲线">
        <line x1={PAD} y1={sy(y0)} x2={W - PAD} y2={sy(y0)} className="axis" />
        <text x={4} y={sy(y1) + 4} className="tick">
          {fmtNum(y1, 0)}
        </text>
        <text x={4} y={sy(y0)} className="tick">
          {fmtNum(y0, 0)}
        </text>
        {series
          .filter((s) => s.points.length > 1)
          .map((s) => (
            <polyline
              key={s.name}
              fill="none"
              stroke={s.color}
              strokeWidth={2}
              points={s.points.map((p) => `${sx(p.ts).toFixed(1)},${sy(p.equity).toFixed(1)}`).join(' ')}
            />
          ))}
      </svg>
      <figcaption>
        {series.map((s) => (
          <span key={s.name} className="legend">
            <i style={{ background: s.color }} />
            {s.name}
          </span>
        ))}
        <span className="range">
          {fmtTime(x0)} – {fmtTime(x1)}
        </span>
      </figcaption>
    </figure>
  );
}
