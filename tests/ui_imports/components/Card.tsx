import { shared } from "../rules/shared";
import type { Context } from "../views/Page";
export const Card = (c: Context) => shared(c);
