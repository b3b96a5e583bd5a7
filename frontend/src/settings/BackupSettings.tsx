// Backup settings on the settings page: local and S3 targets, schedule, backups and restores.
export default function BackupSettings() {
  return (
    <div className="card" id="backup">
      <h2>备份</h2>
      <div className="notice missing">尚未提供</div>
    </div>
  );
}
