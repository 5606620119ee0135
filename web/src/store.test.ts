import { describe, expect, it } from 'vitest';
import { ApiRequestError } from './api';
import { getShell, runAction, setShell } from './store';

describe('runAction', () => {
  it('shows a failure in the banner and clears it on the next success, never throwing', async () => {
    setShell({ errorText: null });
    await runAction(() => Promise.reject(new ApiRequestError(409, 'routing would create a cycle')));
    expect(getShell().errorText).toBe('409 routing would create a cycle');
    await runAction(() => Promise.reject('plain'));
    expect(getShell().errorText).toBe('plain');
    await runAction(() => Promise.resolve());
    expect(getShell().errorText).toBeNull();
  });

  it("gives the caller the banner's text, or null on success", async () => {
    expect(await runAction(() => Promise.reject(new ApiRequestError(422, 'not a picture')))).toBe('422 not a picture');
    expect(await runAction(() => Promise.reject(new TypeError('Failed to fetch')))).toBe('Failed to fetch');
    expect(await runAction(() => Promise.resolve({ id: 'site-1' }))).toBeNull();
  });
});
