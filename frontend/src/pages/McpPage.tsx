export default function McpPage() {
  return (
    <section className="page" data-ready="mcp">
      <h1>MCP</h1>
      <div className="notice missing">尚未提供</div>
    </section>
  );
}
