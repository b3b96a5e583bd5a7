import { fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { applyAppearance, fontSize, fontStack, textColor } from '../appearance';
import { settingsProblems } from '../pages/SettingsPage';
import { mockBridge } from '../test/bridge';
import { renderApp } from './render';

const FALLBACK = "'WenQuanYi Micro Hei', 'Noto Sans CJK SC', sans-serif";

describe('appearance', () => {
  it.each([
    ['one installed family', 'Noto Sans', `"Noto Sans", ${FALLBACK}`],
    [
      'the default stack',
      "system-ui, -apple-system, BlinkMacSystemFont, 'Segoe UI', 'Microsoft YaHei', sans-serif",
      `system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", "Microsoft YaHei", sans-serif, ${FALLBACK}`,
    ],
    ['nothing chosen', '', null],
    ['a name that would end the declaration', 'x; color: red', null],
    ['a name with a function', 'url(http://127.0.0.1/x)', null],
  ])('turns %s into a font stack', (_what, family, stack) => {
    expect(fontStack(family)).toBe(stack);
  });

  it('holds the size within the form range and refuses other colours', () => {
    expect([fontSize(18), fontSize(999), fontSize(1), fontSize(15.4), fontSize('18'), fontSize(null)]).toEqual([18, 24, 12, 15, null, null]);
    expect([textColor('#ABC'), textColor('#a0b1c2'), textColor(''), textColor('#12'), textColor('x;y')]).toEqual(['#ABC', '#a0b1c2', null, null, null]);
  });

  it('applies theme, font and colour to the root, and takes them back when cleared', () => {
    const root = document.createElement('div');
    applyAppearance({ theme: 'light', font_family: 'Noto Sans', font_size: 20, font_color: '#112233' }, root);
    expect(root.dataset.theme).toBe('light');
    expect(root.style.getPropertyValue('--font-size')).toBe('20px');
    expect(root.style.getPropertyValue('--font-family')).toBe(`"Noto Sans", ${FALLBACK}`);
    expect(root.style.getPropertyValue('--text')).toBe('#112233');
    applyAppearance({ theme: 'dark', font_family: '', font_size: 999, font_color: '' }, root);
    expect(root.dataset.theme).toBe('dark');
    expect(root.style.getPropertyValue('--font-size')).toBe('24px');
    expect(root.style.getPropertyValue('--font-family')).toBe('');
    expect(root.style.getPropertyValue('--text')).toBe('');
  });

  it.each([
    [{ font_size: 11 }, ['font_size']],
    [{ font_size: 999 }, ['font_size']],
    [{ font_size: 24, page_size: 200 }, []],
    [{ page_size: 201 }, ['page_size']],
    [{ font_color: 'not a colour' }, ['font_color']],
    [{ font_color: '#1a2b3c' }, []],
  ])('the settings form checks %j', (fields, problems) => {
    const base = { api_port: 18080, proxy_port: 7890, page_size: 20, recycle_days: 15, auto_lock_minutes: 0, font_size: 18 };
    const shown = Object.keys(settingsProblems({ ...base, ...fields }));
    expect(shown.filter((k) => ['font_size', 'page_size', 'font_color'].includes(k))).toEqual(problems);
  });

  it('says the range on the page and keeps a wrong size from being saved', async () => {
    const b = mockBridge({
      get_settings: { api_port: 18080, proxy_port: 7890, page_size: 20, recycle_days: 15, auto_lock_minutes: 0, font_size: 18, font_color: '' },
      get_pending_update: null,
      get_system_fonts: [],
      auth_get_session: null,
      save_settings: null,
    });
    renderApp('/settings');
    await screen.findByText('保存设置');
    const size = document.querySelector('[data-field="font_size"] input') as HTMLInputElement;
    fireEvent.change(size, { target: { value: '999' } });
    fireEvent.click(screen.getByText('保存设置'));
    expect(await screen.findByText('须为 12–24 的整数')).toBeTruthy();
    expect(b.calls('save_settings')).toHaveLength(0);
    // The picker fills the colour text; 默认 empties it again.
    fireEvent.change(screen.getByLabelText('选择字体颜色'), { target: { value: '#112233' } });
    const color = document.querySelector('[data-field="font_color"] input') as HTMLInputElement;
    expect(color.value).toBe('#112233');
    fireEvent.click(screen.getByText('默认'));
    expect(color.value).toBe('');
  });
});
