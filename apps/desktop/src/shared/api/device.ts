import { cutText } from '../lib/text';
import type { AppInfo, PermissionsReport } from './types';

export interface DeviceDescription {
  installId: string;
  platform: string;
  osVersion: string;
  appVersion: string;
  hostname: string;
}

export function platformOf(info: AppInfo, report: PermissionsReport | null): string {
  if (report) return report.platform;
  const os = info.osVersion.toLowerCase();
  if (os.startsWith('macos')) return 'MACOS';
  if (os.startsWith('windows')) return 'WINDOWS';
  return 'LINUX';
}

export function describeDevice(info: AppInfo, report: PermissionsReport | null): DeviceDescription {
  return {
    installId: info.installId,
    platform: platformOf(info, report),
    osVersion: cutText(info.osVersion, 80),
    appVersion: cutText(info.version, 40),
    hostname: cutText(info.hostname, 120),
  };
}
