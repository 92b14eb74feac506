// The phone app's web address for exercise images, provided by the plan list to its editors.
import { inject, ref, type InjectionKey, type Ref } from 'vue'
import { DEFAULT_NET_CONFIG } from '../net'

export const PHONE_APP_URL: InjectionKey<Ref<string>> = Symbol('phoneAppUrl')

export function usePhoneAppUrl(): Ref<string> {
  return inject(PHONE_APP_URL, ref(DEFAULT_NET_CONFIG.phoneAppUrl))
}
