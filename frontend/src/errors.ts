// How a rejected command shows: one short Chinese sentence chosen by the error's code, with the
// program's own text kept as detail. Commands reject with {code, message}; the live-order and updater
// commands with a plain text; a command the program does not have yet shows as "not provided".

export const NOT_PROVIDED = '尚未提供';

export interface AppErrorValue {
  code: string;
  message: string;
}

export function isAppError(e: unknown): e is AppErrorValue {
  return (
    typeof e === 'object' && e !== null && typeof (e as AppErrorValue).code === 'string' &&
    typeof (e as AppErrorValue).message === 'string'
  );
}

export function isNotProvided(e: unknown): boolean {
  return typeof e === 'string' && /^Command \S+ not found$/.test(e);
}

// The sentence for each code the commands return, for messages that are not the user's language (a
// Chinese message is shown as it is); a code missing here shows the general sentence.
export const ERROR_SENTENCES: Record<string, string> = {
  NETWORK_ERROR: '无法连接服务器，请检查网络或代理设置',
  ORDER_TIMEOUT: '下单服务无响应（超时）',
  HTTP_ERROR: '服务器返回了错误，请稍后再试',
  PROXY_ERROR: '代理连接失败，请检查代理设置',
  TIMESTAMP_SKEW: '本机时间与服务器相差过大，请校准系统时间',
  RATE_LIMITED: '请求过于频繁，请稍后再试',
  NOT_LOGGED_IN: '尚未登录，请先在设置中登录',
  LOGIN_FAILED: '登录失败',
  INVALID_CREDENTIALS: '邮箱或密码错误',
  ACCOUNT_DISABLED: '账号已被禁用',
  EMAIL_NOT_VERIFIED: '邮箱未验证，请先完成邮箱验证',
  BAD_SIGNATURE: '登录状态已失效，请重新登录',
  SESSION_KICKED: '账号已在其他设备登录，本机已被强制下线',
  OAUTH_FAILED: '第三方登录失败，请稍后重试',
  OAUTH_EXPIRED: '登录请求已过期，请重新发起',
  TICKET_NOT_FOUND: '登录请求已失效，请重新发起',
  INVALID_PASSWORD: '当前密码不正确',
  WRONG_PASSWORD: '密码错误',
  PASSWORD_REQUIRED: '请输入密码',
  VERIFY_ERROR: '无法校验锁屏密码，保存的密码数据已损坏',
  HASH_ERROR: '无法保存密码',
  UNSUPPORTED: '不支持此操作',
  IO_ERROR: '读写文件失败',
  DIR_ERROR: '找不到程序的数据文件夹',
  PATH_ERROR: '路径无效',
  INVALID_PATH: '路径无效',
  FILE_NOT_FOUND: '文件不存在',
  OPEN_ERROR: '无法打开',
  READ_ERROR: '读取失败',
  WRITE_ERROR: '写入失败',
  SQLITE_ERROR: '本地数据库出错',
  JSON_ERROR: '数据格式有误',
  DECODE_ERROR: '数据格式有误',
  SERIALIZE_ERROR: '数据格式有误',
  INVALID_INPUT: '输入有误',
  INVALID_MODULE: '未知的市场',
  INVALID_TABLE: '未知的数据表',
  INVALID_URL: '地址无效',
  INVALID_CRON: '定时规则无效',
  UNKNOWN_JOB: '没有这个定时任务',
  NOT_FOUND: '找不到所需的数据',
  NOT_CONFIGURED: '尚未设置',
  URL_NOT_CONFIGURED: '尚未设置服务地址',
  TRADES_NOT_SYNCED: '成交数据尚未同步完成，请稍后再试',
  QUERY_FAILED: '查询失败',
  FETCH_FAILED: '获取数据失败',
  CREDENTIAL_ERROR: '无法读取本机保存的凭据',
  CRYPTO_ERROR: '加密或解密失败',
  ENCRYPT_ERROR: '加密失败',
  DECRYPT_ERROR: '解密失败，密码可能不正确',
  ZIP_ERROR: '备份文件已损坏或不是备份文件',
  DIALOG_ERROR: '无法打开对话框',
  DOCX_ERROR: '导出文档失败',
  AI_NOT_CONFIGURED: '尚未设置 AI 服务的密钥',
  AI_API_ERROR: 'AI 服务返回了错误',
  AI_REQUEST_ERROR: '无法连接 AI 服务',
  AI_PARSE_ERROR: 'AI 服务的答复无法解读',
  AI_STREAM_ERROR: 'AI 服务的答复中断了',
  API_ERROR: '本机接口服务未能启动',
  S3_ERROR: '对象存储（S3）操作失败',
  BASE64_ERROR: '数据格式有误',
  COPY_ERROR: '复制文件失败',
  DEVICE_NOT_FOUND: '本机设备未登记，请重新登录',
  INVALID_METHOD: '不支持的请求',
  QUIT_UNAVAILABLE: '无法从窗口退出程序，请使用托盘菜单',
  CANCELLED: '已取消',
  TASK_ERROR: '后台任务失败',
  INTERNAL_ERROR: '程序内部错误',
};

export const GENERAL_SENTENCE = '操作失败';

const CJK = /[\u3400-\u9fff]/;

export interface ErrorDescription {
  // The sentence shown to the user.
  text: string;
  // The program's own text behind it; empty when it adds nothing to the sentence.
  detail: string;
}

// The plain-text failures of the live-order and updater commands and of the page's own network calls.
function describeText(text: string, service: string): ErrorDescription {
  const detail = text;
  const http = /^HTTP error: (\d{3})/.exec(text);
  if (http) return { text: `${service}返回错误（HTTP ${http[1]}）`, detail };
  if (/^error sending request|^error following redirect/.test(text)) return { text: `无法连接${service}`, detail };
  if (/^error decoding response body/.test(text)) return { text: `${service}的答复无法解读`, detail };
  if (/^builder error/.test(text)) return { text: `${service}地址无效`, detail };
  if (text === 'updates are not configured in this build')
    return { text: '此版本未配置更新来源，无法检查新版本', detail };
  if (CJK.test(text)) return { text, detail: '' };
  return { text: GENERAL_SENTENCE, detail };
}

// The sentence and detail of a rejected command. `service` names the peer of plain-text failures
// ("下单服务" for the order server).
export function describeError(e: unknown, service = '服务'): ErrorDescription {
  if (isNotProvided(e)) return { text: NOT_PROVIDED, detail: '' };
  if (isAppError(e)) {
    const detail = e.message ? `${e.code}: ${e.message}` : e.code;
    // A message the program already wrote for the user says more than the code's sentence.
    if (CJK.test(e.message)) return { text: e.message, detail: e.code };
    return { text: ERROR_SENTENCES[e.code] ?? GENERAL_SENTENCE, detail };
  }
  if (typeof e === 'string') return describeText(e, service);
  if (e instanceof Error) return describeText(e.message, service);
  let raw: string;
  try {
    raw = JSON.stringify(e);
  } catch {
    raw = String(e);
  }
  return { text: GENERAL_SENTENCE, detail: raw };
}

// The sentence alone.
export function errorText(e: unknown, service?: string): string {
  return describeError(e, service).text;
}

// The sentence with its detail in brackets, for places that show one line of text (a tooltip).
export function errorLine(e: unknown, service?: string): string {
  const d = describeError(e, service);
  return d.detail ? `${d.text}（${d.detail}）` : d.text;
}
