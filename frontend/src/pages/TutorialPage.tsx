import type { ReactNode } from 'react';
import { Link } from 'react-router-dom';

interface Step {
  title: string;
  body: ReactNode;
}

const STEPS: Step[] = [
  {
    title: '登录',
    body: (
      <>
        打开 <Link to="/settings">设置</Link> 的“账号”一栏，用账号密码或浏览器授权登录信号服务。登录状态保存在本机；
        若在别处登录导致本机下线，程序会提示并回到登录处。
      </>
    ),
  },
  {
    title: '同步数据',
    body: (
      <>
        登录后，回测记录、信号和成交会同步到本机，左侧导航底部显示同步进度。也可以在 <Link to="/dashboard">仪表盘</Link>{' '}
        点“立即同步”。同步完成后，各页面读取的都是本机数据，断网时也能查看。
      </>
    ),
  },
  {
    title: '市场页面',
    body: (
      <>
        加密货币、A股、期货、债券、可转债各有一个页面，页面上方的标签依次是：
        <ul>
          <li>回测记录：按胜率、收益等排序浏览回测，点开一条查看它的成交；</li>
          <li>信号：择时信号和模型信号；</li>
          <li>组合持仓：组合回测的汇总与明细；</li>
          <li>模拟盘：跟随信号的模拟账户；</li>
          <li>策略组合：多策略同向信号的组合搜索；</li>
          <li>实盘订单：连接你自己的下单服务；</li>
          <li>笔记：本市场的 Markdown 笔记。</li>
        </ul>
      </>
    ),
  },
  {
    title: '模拟盘',
    body: (
      <>
        在“模拟盘”标签里选择要跟随的择时回测（填写缓存键）或模型信号，然后点“刷新”，程序按信号开平仓并画出单利、复利两条权益曲线。
        “重放”会从头重新计算整个账户。模拟盘只在本机计算，不会向任何交易所下单。
      </>
    ),
  },
  {
    title: '策略组合',
    body: (
      <>
        “策略组合”先显示成交数据的覆盖情况；勾选若干策略（不勾选则搜索全部），设定时间容差和最少策略数后点“自动搜索”，
        结果按推荐、收益、夏普列出。也可以填入回测缓存键，直接计算这几个回测的组合表现。
      </>
    ),
  },
  {
    title: '定时任务',
    body: (
      <>
        <Link to="/scheduler">定时任务</Link> 页列出程序自带的任务，例如定时把推荐组合写入模拟盘跟随。每个任务可以修改
        cron 规则（5 或 6 个字段）、启用或停用，也可以“立即运行”查看结果。
      </>
    ),
  },
  {
    title: '实盘订单',
    body: (
      <>
        先在 <Link to="/settings">设置</Link> 里为市场填写“下单服务地址”（订单列表的网址），“实盘订单”标签便会列出该服务上的订单。
        开仓、单笔平仓和全部平仓都会先请你确认，再发给下单服务；服务返回的错误原样显示。这些订单是真实交易，请谨慎操作。
      </>
    ),
  },
  {
    title: '备份与恢复',
    body: (
      <>
        在 <Link to="/settings">设置</Link> 的“备份”一栏可以把全部数据加密备份到本地文件夹或 S3 兼容的存储，也可以按 cron
        规则定时备份。恢复会覆盖当前数据，执行前会再次确认；请牢记备份密码，遗失后无法解密。
      </>
    ),
  },
  {
    title: '笔记',
    body: (
      <>
        每个市场都有自己的笔记，用 Markdown 书写，可以插入图片和音视频，导出为 Word 文档，或请 AI 助手帮忙整理。
        笔记保存在程序的数据文件夹里，会随备份一起保存。<Link to="/recycle">回收站</Link> 列出已删除的项目及其剩余保留天数，
        可以彻底删除，或一次清理所有到期的项目。
      </>
    ),
  },
  {
    title: 'MCP 与本地接口',
    body: (
      <>
        在 <Link to="/mcp">MCP</Link> 页开启本地接口后，支持 MCP 的 AI 客户端可以在本机读取信号和实盘订单。页面上有连接地址和可直接复制的客户端配置。
        接口只在 127.0.0.1 上监听，且只读。
      </>
    ),
  },
  {
    title: '锁定',
    body: (
      <>
        点标题栏的“锁定”可以随时锁住窗口，输入锁屏密码后解锁；在设置中填写“自动锁定”分钟数，无操作达到该时间后自动锁定。
        首次使用请尽快在设置中修改锁屏密码。
      </>
    ),
  },
];

export default function TutorialPage() {
  return (
    <section className="page tutorial" data-ready="tutorial">
      <header className="tutorial-head">
        <img src="/logo.png" alt="Corvane" width={96} height={64} />
        <div>
          <h1>使用教程</h1>
          <p className="muted">Corvane 跟随量化交易信号：同步回测与信号，模拟跟随，组合策略，并可连接你自己的下单服务。</p>
        </div>
      </header>
      <ol className="tutorial-steps">
        {STEPS.map((s) => (
          <li key={s.title} className="card">
            <h2>{s.title}</h2>
            <div>{s.body}</div>
          </li>
        ))}
      </ol>
    </section>
  );
}
