export default function TutorialPage() {
  return (
    <section className="page" data-ready="tutorial">
      <h1>使用教程</h1>
      <div className="notice missing">尚未提供</div>
    </section>
  );
}
