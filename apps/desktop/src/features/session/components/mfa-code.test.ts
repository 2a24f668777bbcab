import { describe, expect, it } from 'vitest';
import { mfaCodeProblem } from './MfaPanel';

describe('a two-factor code is checked before it is sent', () => {
  it.each([
    [false, '123456', null],
    [false, ' 123 456 ', null],
    [false, '', 'Enter the 6-digit code.'],
    [false, 'abc12', 'The code has 6 digits.'],
    [false, '12345', 'The code has 6 digits.'],
    [false, '1234567', 'The code has 6 digits.'],
    [true, '1a2b3c4d-5e6f7a8b', null],
    [true, '  1A2B3C4D5E6F7A8B ', null],
    [true, ' ', 'Enter a recovery code.'],
    [true, 'abc', 'A recovery code has letters and digits, like 1a2b3c4d-5e6f7a8b.'],
    [true, '1a2b3c4d;drop', 'A recovery code has letters and digits, like 1a2b3c4d-5e6f7a8b.'],
  ])('recovery %s, %j → %s', (recovery, value, problem) => {
    expect(mfaCodeProblem(recovery, value)).toBe(problem);
  });
});
