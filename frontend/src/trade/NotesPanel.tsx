// The "笔记" tab of a market page.
export default function NotesPanel({ module }: { module: string }) {
  return (
    <div className="panel" data-panel="notes" data-module={module}>
      <div className="notice missing">尚未提供</div>
    </div>
  );
}
