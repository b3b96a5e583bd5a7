import { describe, expect, it } from 'vitest';
import { errorText, isNotProvided, NOT_PROVIDED } from '../errors';

describe('errorText', () => {
  it.each([
    [{ code: 'INVALID_PASSWORD', message: 'Current password is incorrect' }, 'Current password is incorrect（INVALID_PASSWORD）'],
    [{ code: 'NOT_LOGGED_IN', message: '' }, 'NOT_LOGGED_IN'],
    ['Command query_dashboard_overview not found', NOT_PROVIDED],
    ['network down', 'network down'],
    [new Error('boom'), 'boom'],
    [{ other: 1 }, '{"other":1}'],
  ])('shows %j as %s', (value, text) => {
    expect(errorText(value)).toBe(text);
  });

  it('takes only the exact missing-command text as not provided', () => {
    expect(isNotProvided('Command x not found')).toBe(true);
    expect(isNotProvided('Command x not found because y')).toBe(false);
    expect(isNotProvided({ code: 'x', message: 'Command x not found' })).toBe(false);
  });
});
