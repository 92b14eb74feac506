// The question asked before any permanent removal: what goes with the record, and that it cannot
// be undone.
import { useI18n } from 'vue-i18n'
import { useConfirm } from '@/services/confirm'

export type RemoveKind =
  | 'member'
  | 'certificate'
  | 'subscription'
  | 'plan'
  | 'room'
  | 'instructor'
  | 'course'
  | 'booking'

/** Call in a component's setup; the function resolves true when the user confirms. */
export function useConfirmRemove(): (kind: RemoveKind, name?: string) => Promise<boolean> {
  const { t } = useI18n()
  const { confirm } = useConfirm()
  return (kind, name = '') =>
    confirm({
      title: t('crm.remove.title'),
      message: `${t(`crm.remove.${kind}`, { name })} ${t('crm.remove.irreversible')}`,
      confirmLabel: t('crm.remove.action'),
      danger: true,
    })
}

export default useConfirmRemove
