// The scheduled jobs in users' words: what each job does, how its last run ended and the result message
// the program recorded for it, whose texts name markets by their ids and the program's own terms.
import { moduleName } from './modules';

export const RUN_STATUS: Record<string, string> = { success: '成功', error: '失败', failed: '失败' };

// A run that passed over all of its work is recorded as a success whose message says so: the clean-up
// left the positions alone (the mirror not fully synced), or every market's line of the combination job
// ends in "跳过".
export function runSkipped(message: string | null | undefined): boolean {
  if (!message) return false;
  if (message.includes('本次跳过（避免误删）')) return true;
  const combo = /^完成：跟随 0 组（(.+)）$/.exec(message);
  return !!combo && combo[1].split('；').every((line) => line.endsWith('跳过'));
}

export function runStatusText(status: string | null | undefined, message?: string | null): string {
  if (status === 'success' && runSkipped(message)) return '跳过';
  return status ? (RUN_STATUS[status] ?? status) : '—';
}

// What the two jobs of the program do; a job this list does not know keeps the description it is stored
// with.
const JOB_DESCRIPTIONS: Record<string, string> = {
  combo_auto_follow:
    '对每个市场中回测不少于 20 次的策略自动搜索组合，把推荐的组合（按近 90 天平均每笔收益选出，并分散到不同策略家族）写入模拟盘跟随。',
  timeout_position_cleanup:
    '删除模拟盘中因超时平仓的记录；本机数据完成一轮完整同步后，再删除开仓超过 48 小时、而同步的成交和信号中都已找不到的模拟持仓。程序每次启动时也运行一次。',
};

export function jobDescription(id: string, stored: string | null | undefined): string {
  return JOB_DESCRIPTIONS[id] ?? stored ?? '';
}

const MARKET_IDS = 'coin|agu|futures|bond|cb';

// The program's texts and what users read instead, applied in order.
type Replacement = string | ((match: string, ...groups: string[]) => string);
const WORDS: [RegExp, Replacement][] = [
  // A market at the start of a module's line ("coin：…", "agu: …") by its name.
  [new RegExp(`(^|（|；)(${MARKET_IDS})(：|: )`, 'g'), (_m, before, id) => `${before}${moduleName(id)}：`],
  // The status before it says how the run ended.
  [/^完成：/, ''],
  [/删除僵尸开仓 (\d+) 条/g, '删除失效持仓 $1 条'],
  [/历史 timeout 记录 (\d+) 条/g, '超时平仓记录 $1 条'],
  [/本地 D1 镜像尚未完成整轮同步，本次跳过（避免误删）/g, '本机数据尚未完成一轮完整同步，本次未清理持仓（以免误删）'],
  [/无法打开本地镜像库：/g, '无法打开本机数据：'],
  [/无法打开镜像库 /g, '无法打开本机数据：'],
  [/详单未全量同步，跳过/g, '成交明细尚未完整同步，跳过'],
  [/策略池不足，跳过/g, '回测 20 次以上的策略不足 2 个，跳过'],
  [/自动模拟失败 /g, '自动搜索失败：'],
  [/无满足条件的推荐组合，保留原跟随/g, '没有符合条件的推荐组合，保留原来的跟随'],
  [/写入跟随失败 /g, '写入模拟盘跟随失败：'],
];

export function jobWords(text: string): string {
  return WORDS.reduce((t, [pattern, to]) => (typeof to === 'string' ? t.replace(pattern, to) : t.replace(pattern, to)), text);
}

// A run's result message in users' words, with its alerts apart: the program writes a clean-up's alerts
// after "；告警 N 条：", joined by "；" (older records only counted them and pointed at a log, "（详见日志）").
// `alerts`, when the run itself carries them, are taken as they are instead of the message's copy.
export function jobMessage(message: string | null | undefined, alerts?: readonly string[]): { text: string; alerts: string[] } {
  let text = (message ?? '').replace('（详见日志）', '');
  let listed: string[] = [];
  const tail = /；告警 (\d+) 条：/.exec(text);
  if (tail) {
    listed = text
      .slice(tail.index + tail[0].length)
      .split('；')
      .filter(Boolean);
    text = text.slice(0, tail.index + tail[0].length - 1);
  }
  const own = alerts && alerts.length ? [...alerts] : listed;
  return { text: jobWords(text), alerts: own.map(jobWords) };
}
