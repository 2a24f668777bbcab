import type { TrackerBridge } from '../../shared/api/tracker-bridge';
import type { PermissionsReport } from '../../shared/api/types';
import { Store } from '../../shared/lib/store';

export class PermissionsService {
  readonly report = new Store<PermissionsReport | null>(null);

  constructor(private readonly bridge: TrackerBridge) {}

  listen(): () => void {
    return this.bridge.on('permissions', (r) => this.report.set(r));
  }

  async refresh(): Promise<PermissionsReport> {
    const report = await this.bridge.getPermissions();
    this.report.set(report);
    return report;
  }
}
