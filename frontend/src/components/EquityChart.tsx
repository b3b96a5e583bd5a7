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
// More points than this are thinned before they are drawn: the chart is 720 units wide.
const MAX_POINTS = 720;

// A long curve thinned to about `max` points for drawing: for each run of consecutive points its
// first, lowest and highest point (in their order), and the curve's last point, so that its shape and
// extremes stay while the line holds a bounded number of points whatever the number of bars.
export function thinCurve(points: EquityPoint[], max = MAX_POINTS): EquityPoint[] {
  if (points.length <= max) return points;
  const size = Math.ceil(points.length / Math.max(1, Math.floor(max / 3)));
  const out: EquityPoint[] = [];
  for (let start = 0; start < points.length; start += size) {
    const end = Math.min(points.length, start + size);
    let lo = start;
    let hi = start;
    for (let i = start + 1; i < end; i++) {
      if (points[i].equity < points[lo].equity) lo = i;
      if (points[i].equity > points[hi].equity) hi = i;
    }
    for (const i of [...new Set([start, lo, hi])].sort((a, b) => a - b)) out.push(points[i]);
  }
  if (out[out.length - 1] !== points[points.length - 1]) out.push(points[points.length - 1]);
  return out;
}

interface Props {
  series: Series[];
  // The chart's accessible name, for pages that show several.
  label?: string;
  // Decimals of the value axis (equity that starts at 1 needs a few).
  digits?: number;
}

// Equity curves as an SVG line chart; long curves are thinned first (thinCurve).
export function EquityChart({ series, label = '权益曲线', digits = 0 }: Props) {
  const lines = series.map((s) => ({
    ...s,
    points: thinCurve(s.points.filter((p) => Number.isFinite(p.ts) && Number.isFinite(p.equity))),
  }));
  const all = lines.flatMap((s) => s.points);
  if (all.length < 2) return <div className="empty">暂无权益曲线</div>;
  // Loops rather than Math.min(...): long curves would overflow the argument list.
  let x0 = Infinity;
  let x1 = -Infinity;
  let y0 = Infinity;
  let y1 = -Infinity;
  for (const p of all) {
    x0 = Math.min(x0, p.ts);
    x1 = Math.max(x1, p.ts);
    y0 = Math.min(y0, p.equity);
    y1 = Math.max(y1, p.equity);
  }
  if (y0 === y1) {
    y0 -= 1;
    y1 += 1;
  }
  const sx = (t: number) => PAD + ((t - x0) / (x1 - x0 || 1)) * (W - 2 * PAD);
  const sy = (v: number) => H - PAD / 2 - ((v - y0) / (y1 - y0)) * (H - PAD);
  return (
    <figure className="chart">
      <svg viewBox={`0 0 ${W} ${H}`} role="img" aria-label={label}>
        <line x1={PAD} y1={sy(y0)} x2={W - PAD} y2={sy(y0)} className="axis" />
        <text x={4} y={sy(y1) + 4} className="tick">
          {fmtNum(y1, digits)}
        </text>
        <text x={4} y={sy(y0)} className="tick">
          {fmtNum(y0, digits)}
        </text>
        {lines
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
