export default function RecyclePage() {
  return (
    <section className="page" data-ready="recycle">
      <h1>回收站</h1>
      <div className="notice missing">尚未提供</div>
    </section>
  );
}
