import { useLayoutEffect, useMemo, useState } from 'react';
import { fmtNum, fmtTime, timeTitle } from '../format';

export interface EquityPoint {
  ts: number;
  equity: number;
}

interface Series {
  name: string;
  points: EquityPoint[];
  color: string;
}

// One colour per meaning on every chart: simple-interest curves (the paper account's 单利, a portfolio
// run's 单利净值) in one, compound ones (复利, 复利净值) in the other.
export const CURVE_COLORS = { simple: '#4fc3a1', compound: '#e0a84f' } as const;

// The chart's proportions, and its size until the width it is shown at is known.
const W = 720;
const H = 220;
const MIN_H = 140;
const PAD = 36;
// More points than this are thinned before they are drawn: about one per pixel of a wide chart.
const MAX_POINTS = 720;
// The value labels' text size relative to the page's, as styles.css sets it (.chart .tick).
const TICK_EM = 0.786;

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

// The width in pixels at which an element is shown, followed as it changes; null until it is known
// (and where the page has no layout, as in unit tests).
function useShownWidth(el: HTMLElement | null): number | null {
  const [width, setWidth] = useState<number | null>(null);
  useLayoutEffect(() => {
    if (!el) return undefined;
    const read = () => {
      const w = Math.round(el.getBoundingClientRect().width);
      setWidth(w > 0 ? w : null);
    };
    read();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(read);
    observer.observe(el);
    return () => observer.disconnect();
  }, [el]);
  return width;
}

function rootFontSize(): number {
  const px = parseFloat(getComputedStyle(document.documentElement).fontSize);
  return Number.isFinite(px) && px > 0 ? px : 14;
}

// Equity curves as an SVG line chart; long curves are thinned first (thinCurve). The drawing has the
// size at which it is shown, one unit a pixel, so that its labels keep the page's text size however
// wide the chart is; it keeps its proportions, and room at the left for the longer value label.
export function EquityChart({ series, label = '权益曲线', digits = 0 }: Props) {
  const [figure, setFigure] = useState<HTMLElement | null>(null);
  const shown = useShownWidth(figure);
  const lines = useMemo(
    () =>
      series.map((s) => ({
        ...s,
        points: thinCurve(s.points.filter((p) => Number.isFinite(p.ts) && Number.isFinite(p.equity))),
      })),
    [series],
  );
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
  const w = shown ?? W;
  const h = shown === null ? H : Math.max(MIN_H, Math.round((shown * H) / W));
  const top = fmtNum(y1, digits);
  const bottom = fmtNum(y0, digits);
  // Digits are about 0.6 em wide; the labels stand right-aligned before the curves begin.
  const tick = rootFontSize() * TICK_EM;
  const left = Math.max(PAD, Math.ceil(Math.max(top.length, bottom.length) * tick * 0.62) + 10);
  const sx = (t: number) => left + ((t - x0) / (x1 - x0 || 1)) * (w - left - PAD);
  const sy = (v: number) => h - PAD / 2 - ((v - y0) / (y1 - y0)) * (h - PAD);
  return (
    <figure className="chart" ref={setFigure}>
      <svg viewBox={`0 0 ${w} ${h}`} role="img" aria-label={label}>
        <line x1={left} y1={sy(y0)} x2={w - PAD} y2={sy(y0)} className="axis" />
        <text x={left - 6} y={sy(y1)} dominantBaseline="middle" textAnchor="end" className="tick">
          {top}
        </text>
        <text x={left - 6} y={sy(y0)} dominantBaseline="middle" textAnchor="end" className="tick">
          {bottom}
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
        <span className="range" title={timeTitle(x0)}>
          {fmtTime(x0)} – {fmtTime(x1)}
        </span>
      </figcaption>
    </figure>
  );
}
