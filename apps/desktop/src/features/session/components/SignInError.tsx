import { ApiError } from '../../../shared/api/errors';
import { Banner } from '../../../shared/ui/Banner';
import { signInErrorText } from '../messages';

// The sign-in page keeps the last failure of any panel; the panel that is open shows it
// and clears it when it tries again.
export interface PanelErrorProps {
  error: ApiError | null;
  onError: (error: ApiError | null) => void;
}

export const asApiError = (error: unknown) =>
  error instanceof ApiError ? error : new ApiError(0, 'UNKNOWN', error instanceof Error ? error.message : 'Unknown error');

export function SignInError({ error }: { error: ApiError | null }) {
  return error ? (
    <Banner tone="error" title="Couldn't sign you in">
      {signInErrorText(error)}
    </Banner>
  ) : null;
}
