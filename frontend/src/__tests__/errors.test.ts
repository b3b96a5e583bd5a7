import { describe, expect, it } from 'vitest';
import { describeError, errorLine, errorText, ERROR_SENTENCES, GENERAL_SENTENCE, isNotProvided, NOT_PROVIDED } from '../errors';

describe('describeError', () => {
  // [error value, service, sentence shown, detail kept]
  it.each([
    // English messages: the code's sentence, the program's text as detail.
    [{ code: 'INVALID_PASSWORD', message: 'Current password is incorrect' }, undefined, '当前密码不正确', 'INVALID_PASSWORD: Current password is incorrect'],
    [
      { code: 'NETWORK_ERROR', message: 'error sending request for url (http://x/api) → connection failed' },
      undefined,
      '无法连接服务器，请检查网络或代理设置',
      'NETWORK_ERROR: error sending request for url (http://x/api) → connection failed',
    ],
    [{ code: 'UNSUPPORTED', message: "Content type 'note' is no longer supported by recycle" }, undefined, '不支持此操作', "UNSUPPORTED: Content type 'note' is no longer supported by recycle"],
    [{ code: 'IO_ERROR', message: 'xdg-open exited with status 4' }, undefined, '读写文件失败', 'IO_ERROR: xdg-open exited with status 4'],
    [{ code: 'NOT_LOGGED_IN', message: '' }, undefined, '尚未登录，请先在设置中登录', 'NOT_LOGGED_IN'],
    [{ code: 'SOMETHING_NEW', message: 'went wrong' }, undefined, GENERAL_SENTENCE, 'SOMETHING_NEW: went wrong'],
    // A message already written for the user stays, with its code as detail.
    [{ code: 'INVALID_INPUT', message: '邮箱和密码不能为空' }, undefined, '邮箱和密码不能为空', 'INVALID_INPUT'],
    // Plain texts of the order and updater commands, named after their service.
    ['HTTP error: 404 Not Found', '下单服务', '下单服务返回错误（HTTP 404）', 'HTTP error: 404 Not Found'],
    ['error sending request for url (http://127.0.0.1:1/orders)', '下单服务', '无法连接下单服务', 'error sending request for url (http://127.0.0.1:1/orders)'],
    ['error decoding response body', '下单服务', '下单服务的答复无法解读', 'error decoding response body'],
    ['builder error', '下单服务', '下单服务地址无效', 'builder error'],
    [{ code: 'ORDER_TIMEOUT', message: 'error sending request for url (http://x)' }, '下单服务', '下单服务无响应（超时）', 'ORDER_TIMEOUT: error sending request for url (http://x)'],
    ['updates are not configured in this build', undefined, '此版本未配置更新来源，无法检查新版本', 'updates are not configured in this build'],
    ['请输入密码', undefined, '请输入密码', ''],
    ['network down', undefined, GENERAL_SENTENCE, 'network down'],
    [new Error('boom'), undefined, GENERAL_SENTENCE, 'boom'],
    [{ other: 1 }, undefined, GENERAL_SENTENCE, '{"other":1}'],
    ['Command query_dashboard_overview not found', undefined, NOT_PROVIDED, ''],
  ])('shows %j (%s) as %s', (value, service, text, detail) => {
    expect(describeError(value, service)).toEqual({ text, detail });
    expect(errorText(value, service)).toBe(text);
    expect(errorLine(value, service)).toBe(detail ? `${text}（${detail}）` : text);
  });

  it('has a Chinese sentence for every code it knows', () => {
    for (const [code, sentence] of Object.entries(ERROR_SENTENCES)) {
      expect(code).toMatch(/^[A-Z][A-Z0-9_]+$/);
      expect(sentence).toMatch(/[\u3400-\u9fff]/);
    }
  });

  it('takes only the exact missing-command text as not provided', () => {
    expect(isNotProvided('Command x not found')).toBe(true);
    expect(isNotProvided('Command x not found because y')).toBe(false);
    expect(isNotProvided({ code: 'x', message: 'Command x not found' })).toBe(false);
  });
});
